"""The live page in a real browser: Debian's chromium, headless, driven by
chromium-driver through python3-selenium.  The table appears; a varctl set
shows on the page; an edit on the page is seen by varctl; without the token
no editor opens and the page says how to get the token; markup in a value shows as text;
10,000 variables load; a restart of vard shows as server stopped, then server
restarted, then live on the fresh snapshot, and the page says that its token
changed.  The filter hides what does not match; an operator's reading aids
(alignment, shortened reals, columns that fit, a favicon, heads in line with
a scrollbar, trend ranges), groups and pins kept across reloads, and the
page's formats (a table of cases run in the page).
A screenshot goes to the test's output folder ($HTTP_TEST_OUTPUT)."""

import os
import shutil
import struct
import tempfile
import time
import unittest
import zlib

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

import varstore_client as vs
from web_support import WebVard, make_test_certificates

WAIT = 30  # seconds: generous, for a loaded machine


def png_colours(path):
    """How many distinct pixel values the PNG holds (8-bit RGB or RGBA)."""
    data = open(path, "rb").read()
    pos, idat, width, height, channels = 8, b"", 0, 0, 3
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, _, colour = struct.unpack(">IIBB", chunk[:10])
            channels = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels + 1
    seen = set()
    for y in range(0, height, 7):  # filtered bytes still tell a blank image from a full one
        row = raw[y * stride + 1:(y + 1) * stride]
        for x in range(0, len(row) - channels, channels * 5):
            seen.add(row[x:x + channels])
    return len(seen)


def make_browser(folder, *extra_flags):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1280,800",
                 "--user-data-dir=" + os.path.join(folder, "profile"), *extra_flags):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


class LivePageTest(unittest.TestCase):
    vard_flags = ("--http-write",)
    browser_flags = ()

    def setUp(self):
        for program in ("chromium", "chromedriver"):
            self.assertIsNotNone(shutil.which(program),
                                 "apt-get install chromium chromium-driver python3-selenium")
        self.vard = WebVard()
        self.vard.start(*self.flags_for(self.vard.folder))
        self.client = vs.Client(self.vard.endpoint)
        self.client.create_var("speed", "motor speed", "3")
        self.client.create_var("temp", "tank", "21.5", True)
        self.client.create_var("label", "markup", "<script>alert(1)</script>")
        self.browser = make_browser(tempfile.mkdtemp(prefix="vschrome-", dir="/tmp"),
                                    *self.browser_flags)
        self.output = os.environ.get("HTTP_TEST_OUTPUT", self.vard.folder)
        os.makedirs(self.output, exist_ok=True)

    def tearDown(self):
        self.browser.quit()
        self.client.close()
        self.vard.stop()
        shutil.rmtree(self.vard.folder, ignore_errors=True)

    def flags_for(self, folder):
        return self.vard_flags

    def wait(self, condition, what):
        try:
            return WebDriverWait(self.browser, WAIT, poll_frequency=0.02).until(
                lambda _: condition())
        except Exception:
            self.fail(what + "; page says: " + self.text("notice") + " / " + self.text("state"))

    def text(self, element_id):
        return self.browser.find_element(By.ID, element_id).text

    def row(self, name):
        """The cells of the row shown for `name`, by column ("name", "value", ...)."""
        for row in self.browser.find_elements(By.CSS_SELECTOR, "#rows .row"):
            if not row.is_displayed():
                continue
            cells = {c.get_attribute("class").split()[0][2:]: c
                     for c in row.find_elements(By.CSS_SELECTOR, ":scope > span")}
            if cells["name"].text == name:
                return cells
        return None

    def names_shown(self):
        """The names of the rows on screen, top to bottom (group heads left out)."""
        return self.browser.execute_script("""
            return [...document.querySelectorAll('#rows .row:not(.group)')]
              .filter((r) => r.offsetParent !== null)
              .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
              .map((r) => r.querySelector('.c-name').textContent);""")

    def value_shown(self, name):
        cells = self.row(name)
        return cells["value"].text if cells else None

    def edit(self, name, value):
        cell = self.row(name)["value"]
        ActionChains(self.browser).double_click(cell).perform()
        box = self.wait(lambda: cell.find_elements(By.TAG_NAME, "input"), "no edit box")[0]
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys(value, Keys.ENTER)

    def set_and_time(self, name, value):
        """Sets a variable and gives the milliseconds until the page's table
        shows it, timed in the page by a MutationObserver (same clock)."""
        self.browser.execute_script("""
            const [name, value] = arguments;
            window.seenAt = null;
            const look = () => {
              for (const row of document.querySelectorAll('#rows .row')) {
                if (row.querySelector('.c-name').textContent === name &&
                    row.querySelector('.c-value').textContent === value) return true;
              }
              return false;
            };
            const watch = new MutationObserver(() => {
              if (look()) { window.seenAt = Date.now(); watch.disconnect(); }
            });
            watch.observe(document.getElementById('rows'),
                          {subtree: true, childList: true, characterData: true});
        """, name, value)
        sent = time.time() * 1000
        self.client.set_var(name, value)
        seen = self.wait(lambda: self.browser.execute_script("return window.seenAt"),
                         f"a set of {name} did not show")
        time.sleep(0.2)  # a low rate
        return seen - sent

    def open_page(self, with_token=True):
        url = self.vard.page_url if with_token else self.vard.url
        self.browser.get(url)
        self.wait(lambda: self.text("state").startswith("live"), "the page never went live")
        self.wait(lambda: self.value_shown("speed") == "3", "the table did not appear")

    def test_live_page(self):
        self.open_page()
        self.assertNotIn("token", self.browser.current_url, "the token leaves the address bar")
        self.assertEqual(self.value_shown("label"), "<script>alert(1)</script>")
        with self.assertRaises(NoAlertPresentException):
            self.browser.switch_to.alert.text
        self.assertEqual(self.row("temp")["persist"].text, "yes")

        self.assertEqual(self.text("state"), "live", "the page follows the change stream")
        took = [self.set_and_time("speed", str(v)) for v in range(70, 78)]
        print("a set on screen after (ms, median of 8 at 5 a second): %.1f, slowest %.1f" %
              (sorted(took)[len(took) // 2], max(took)))

        self.edit("speed", "123")
        self.wait(lambda: self.client.get_var("speed") == "123", "the edit did not reach the store")
        self.wait(lambda: self.value_shown("speed") == "123", "the edit did not show")

        self.browser.save_screenshot(os.path.join(self.output, "live_page.png"))
        self.assertGreater(png_colours(os.path.join(self.output, "live_page.png")), 8,
                           "the screenshot is blank")

        # Sorting by name puts "label" first; the filter keeps only matches.
        self.browser.find_element(By.CSS_SELECTOR, '#head span[data-key="name"]').click()
        self.wait(lambda: self.names_shown()[:1] == ["label"], "no sort by name")
        self.browser.find_element(By.ID, "filter").send_keys("tank")
        self.wait(lambda: self.text("count").startswith("1 of 3"), "the filter did not apply")

    def test_no_editor_without_the_token(self):
        self.browser.get(self.vard.url + "#")  # no token in this tab
        self.browser.execute_script("sessionStorage.clear()")
        self.open_page(with_token=False)
        self.assertIn("no write token", self.text("hint"))
        cell = self.row("speed")["value"]
        ActionChains(self.browser).double_click(cell).perform()
        self.wait(lambda: "needs the write token" in self.text("notice"),
                  "the page did not say that editing needs the token")
        self.assertEqual(cell.find_elements(By.TAG_NAME, "input"), [], "an editor without the token")
        self.assertEqual(self.client.get_var("speed"), "3")

    def test_filter_hides_rows_and_says_when_nothing_matches(self):
        for name in ("pump_a", "pump_b", "pump_c"):
            self.client.create_var(name, "", "1")
        for i in range(47):
            self.client.create_var(f"bulk_{i:02d}", "", str(i))
        self.open_page()
        self.wait(lambda: self.text("count") == "53 variables", "not every variable shown")
        box = self.browser.find_element(By.ID, "filter")
        box.send_keys("pump")
        self.wait(lambda: self.text("count") == "3 of 53 variables", "the filter did not count")
        self.wait(lambda: self.names_shown() == ["pump_a", "pump_b", "pump_c"],
                  "rows that do not match stay, or a match is drawn twice")
        box.send_keys("zzz")
        self.wait(lambda: self.text("count") == "no match of 53 variables", "no match not counted")
        self.assertEqual(self.names_shown(), [])
        self.assertIn("No variable matches", self.text("empty"))
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys(Keys.BACKSPACE)
        self.wait(lambda: len(self.names_shown()) > 20, "clearing the filter shows no rows")
        self.assertFalse(self.browser.find_element(By.ID, "empty").is_displayed())

    def test_read_by_an_operator(self):
        long_name = "abcdefghijklmnopqrstuvwxyzWWWWW"  # 31 characters, wide ones
        self.client.create_var("ratio", "", "0.123456789012")
        self.client.create_var(long_name, "", "7")
        for i in range(60):  # enough rows for a scrollbar
            self.client.create_var(f"bulk_{i:02d}", "", str(i))
        self.open_page()
        self.wait(lambda: self.text("count") == "65 variables", "not every variable shown")
        self.assertEqual(self.value_shown("ratio"), "0.1234568", "a real is not shortened")
        self.assertEqual(self.row("ratio")["value"].get_attribute("title").split()[0],
                         self.client.get_var("ratio"), "the full text is not on hover")
        align = lambda name: self.row(name)["value"].value_of_css_property("text-align")
        self.assertEqual((align("speed"), align("ratio")), ("right", "right"), "numbers not aligned")
        self.assertIn(align("label"), ("start", "left"), "a text aligned as a number")
        self.assertIn("double-click", self.text("hint"), "no hint that values can be edited")
        # Columns fit their content: no head and no 31-character name is cut.
        cut = self.browser.execute_script("""
            const name = arguments[0];
            const cells = [...document.querySelectorAll('#head span')];
            for (const row of document.querySelectorAll('#rows .row'))
              if (row.querySelector('.c-name').textContent === name) cells.push(row.querySelector('.c-name'));
            return cells.filter((c) => c.scrollWidth > c.clientWidth).map((c) => c.textContent);
        """, long_name)
        self.assertEqual(cut, [], "cut texts")
        # With a scrollbar beside the rows each head stays above its column.
        offsets = self.browser.execute_script("""
            const v = document.getElementById('viewport');
            const row = document.querySelector('#rows .row:not([hidden])');
            return [v.scrollHeight > v.clientHeight,
                    ...['c-time', 'c-desc'].map((c) =>
                      document.querySelector('#head .' + c).getBoundingClientRect().left -
                      row.querySelector('.' + c).getBoundingClientRect().left)];""")
        self.assertEqual(offsets, [True, 0, 0], "heads out of line with their columns")
        # A favicon of its own (allowed by the page's policy).
        icon = self.browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(document.querySelector('link[rel=icon]').href)
              .then((r) => done([r.status, r.headers.get('Content-Type')]));""")
        self.assertEqual(icon, [200, "image/svg+xml"])
        # The trend line says its range.
        for value in ("5", "9", "1"):
            self.set_and_time("speed", value)
        self.wait(lambda: self.row("speed")["trend"].text.split() == ["9", "1"], "no trend range")

    def test_formats(self):
        self.open_page()
        noon = self.browser.execute_script("return new Date(2026, 11, 31, 12, 0, 0).getTime()")
        cases = [
            ("shortReal", ["21.500000"], "21.5"),
            ("shortReal", ["3.000000"], "3.0"),
            ("shortReal", ["0.123456789012"], "0.1234568"),
            ("shortReal", ["-1234.56789"], "-1234.568"),
            ("shortReal", ["12345678.9"], "12345679"),
            ("shortReal", ["1e-300"], "1e-300"),
            ("shortReal", ["6.02214076e23"], "6.022141e+23"),
            ("shortReal", ["0"], "0.0"),
            ("shortReal", ["nan"], "nan"),
            ("valueText", ["int", "123456789012"], "123456789012"),
            ("valueText", ["text", "1.23456789"], "1.23456789"),
            ("timeText", [(noon - 3_600_000 + 5) * 1e6, noon], "11:00:00.005"),
            ("timeText", [(noon - 86_400_000) * 1e6, noon], "2026-12-30 12:00:00.000"),
            ("timeText", [0, noon], ""),
        ]
        for function, args, expected in cases:
            got = self.browser.execute_script(
                f"return varstoreFormat.{function}(...arguments)", *args)
            self.assertEqual(got, expected, (function, args))

    def test_groups_and_pins_kept_across_reloads(self):
        for name in ("motor_a", "motor_b", "motor_c", "tank_level"):
            self.client.create_var(name, "", "1")
        self.open_page()
        self.browser.find_element(By.ID, "group").click()
        head = lambda: [r.text for r in self.browser.find_elements(By.CSS_SELECTOR, "#rows .row.group")
                        if r.is_displayed()]
        self.wait(lambda: head() == ["\u25BE motor (3)"], "no group of the motor_ names")
        self.assertIn("motor_b", self.names_shown())
        self.assertIn("tank_level", self.names_shown(), "a prefix of one name is no group")
        self.browser.find_element(By.CSS_SELECTOR, "#rows .row.group").click()
        self.wait(lambda: head() == ["\u25B8 motor (3)"], "the group did not close")
        self.assertNotIn("motor_b", self.names_shown())
        self.row("temp")["pin"].click()
        self.wait(lambda: self.names_shown()[:1] == ["temp"], "a pinned row is not on top")

        self.browser.refresh()
        self.open_page()
        self.wait(lambda: head() == ["\u25B8 motor (3)"], "grouping not kept across a reload")
        self.wait(lambda: self.names_shown()[:1] == ["temp"], "the pin not kept across a reload")

    def test_ten_thousand_variables_and_a_restart(self):
        for i in range(10000):
            self.client.create_var(f"bulk_{i:05d}", "", str(i))
        started = time.monotonic()
        self.open_page()
        self.wait(lambda: self.text("count") == "10003 variables", "10,000 variables did not load")
        print(f"10,003 variables shown after {time.monotonic() - started:.3f} s")

        port = self.vard.port
        self.client.close()
        self.assertEqual(self.vard.stop(), 0)
        self.wait(lambda: self.text("state") == "server stopped", "no server stopped shown")
        self.assertEqual(self.row("speed")["value"].value_of_css_property("color"),
                         "rgba(164, 171, 182, 1)", "values not greyed while the server is lost")
        self.vard.start("--http-write", port=f"127.0.0.1:{port}")
        self.client = vs.Client(self.vard.endpoint)
        # A new run of the store: the page says so, then rebuilds its table
        # from the fresh snapshot and follows the new run live.
        self.wait(lambda: self.text("state") == "server restarted", "no server restarted shown")
        self.wait(lambda: self.text("state") == "live", "not live again after a restart")
        self.wait(lambda: self.text("count") == "10003 variables", "the table was not rebuilt")
        # vard made a new token: the page says so instead of failing edits.
        self.wait(lambda: "not one of this start" in self.text("notice"),
                  "the page did not say that the token changed")
        self.assertIn("no write token", self.text("hint"))
        self.client.set_var("bulk_00000", "after restart")
        self.browser.find_element(By.ID, "filter").send_keys("bulk_00000")
        self.wait(lambda: self.value_shown("bulk_00000") == "after restart",
                  "a change after the restart did not show")
        # Opened with the new token, edits work again.
        self.browser.get(self.vard.page_url)
        self.wait(lambda: "double-click" in self.text("hint"), "the new token was not taken")
        self.browser.find_element(By.ID, "filter").send_keys("bulk_00001")
        self.wait(lambda: self.value_shown("bulk_00001") == "1", "the table did not appear")
        self.edit("bulk_00001", "edited")
        self.wait(lambda: self.client.get_var("bulk_00001") == "edited", "no edit with the new token")


class ReadTokenPageTest(LivePageTest):
    """A vard whose reads need a token: the page opened with the read token
    lists the variables and follows the change stream (EventSource carries
    the token in its query); without a token it says that it needs one."""

    def flags_for(self, folder):
        return ("--http-read-token",)

    def test_live_page(self):
        self.assertIsNone(self.vard.token)
        self.open_page()
        self.assertEqual(self.text("state"), "live", "the page follows the change stream")
        self.assertLess(self.set_and_time("speed", "11"), WAIT * 1000)

    def test_no_editor_without_the_token(self):
        self.browser.get(self.vard.url + "#")
        self.browser.execute_script("sessionStorage.clear()")
        self.browser.get(self.vard.url)
        self.wait(lambda: "needs a token" in self.text("state"), "the page did not say it needs a token")
        self.assertIsNone(self.row("speed"))

    test_ten_thousand_variables_and_a_restart = None
    test_filter_hides_rows_and_says_when_nothing_matches = None
    test_read_by_an_operator = None
    test_formats = None
    test_groups_and_pins_kept_across_reloads = None


class TlsPageTest(LivePageTest):
    """The page over HTTPS (the test CA is not the browser's, so this
    browser alone skips the certificate check): it loads, goes live, shows a
    set and writes an edit."""
    browser_flags = ("--ignore-certificate-errors",)

    def flags_for(self, folder):
        _, cert, key = make_test_certificates(folder)
        return ("--http-write", "--http-cert", cert, "--http-key", key)

    def test_live_page(self):
        self.assertTrue(self.vard.url.startswith("https://"), self.vard.url)
        self.open_page()
        self.assertLess(self.set_and_time("speed", "11"), WAIT * 1000)
        self.edit("speed", "12")
        self.wait(lambda: self.vard.varctl("get", "speed").stdout.strip() == "12",
                  "the edit over TLS did not reach the store")

    test_no_editor_without_the_token = None
    test_ten_thousand_variables_and_a_restart = None
    test_filter_hides_rows_and_says_when_nothing_matches = None
    test_read_by_an_operator = None
    test_formats = None
    test_groups_and_pins_kept_across_reloads = None


if __name__ == "__main__":
    unittest.main(verbosity=2)
