"""The live page's chart in headless chromium (as page_browser_test.py): a
click on a row opens a chart of that variable, drawn by the chart library
that vard serves; values set afterwards are drawn as they come; several
variables share the chart and come off it again; text is refused; zoom and
pan leave "now" and the span buttons bring it back.
A screenshot goes to the test's output folder ($HTTP_TEST_OUTPUT)."""

import os
import shutil
import tempfile
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import varstore_client as vs
from page_browser_test import make_browser
from web_support import WebVard

WAIT = 30  # seconds: generous, for a loaded machine

# How many pixels of the plot's canvas are near a series' colour.
COLOURED_PIXELS = """
  const [r, g, b] = arguments[0];
  const canvas = document.querySelector('#chart-plot canvas');
  if (!canvas) return 0;
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  let n = 0;
  for (let i = 0; i < data.length; i += 4) {
    if (Math.abs(data[i] - r) + Math.abs(data[i + 1] - g) + Math.abs(data[i + 2] - b) < 60 &&
        data[i + 3] > 200) n++;
  }
  return n;"""
FIRST_COLOUR = (0x2f, 0x6f, 0xd0)


class ChartPage(unittest.TestCase):
    """A vard with three variables and a browser on its page."""
    vard_flags = ()

    def setUp(self):
        self.vard = WebVard()
        self.vard.start(*self.vard_flags)
        self.client = vs.Client(self.vard.endpoint)
        self.client.create_var("speed", "motor speed", "3")
        self.client.create_var("temp", "tank", "21.5")
        self.client.create_var("label", "a text", "hello")
        self.browser = make_browser(tempfile.mkdtemp(prefix="vschrome-", dir="/tmp"))
        self.output = os.environ.get("HTTP_TEST_OUTPUT", self.vard.folder)
        os.makedirs(self.output, exist_ok=True)

    def tearDown(self):
        self.browser.quit()
        self.client.close()
        self.vard.stop()
        shutil.rmtree(self.vard.folder, ignore_errors=True)

    def wait(self, condition, what):
        try:
            return WebDriverWait(self.browser, WAIT, poll_frequency=0.05).until(
                lambda _: condition())
        except Exception:
            self.fail(what + "; the chart says: " + self.status() + " / notice: " +
                      self.browser.find_element(By.ID, "notice").text)

    def status(self):
        return self.browser.execute_script(
            "return document.getElementById('chart-status').textContent")

    def chips(self):
        return [c.text.split("\n")[0].strip() for c in
                self.browser.find_elements(By.CSS_SELECTOR, "#chart-series .chip")]

    def points(self):
        """Points held for each charted variable, as the chart says."""
        text = self.browser.find_element(By.ID, "chart").get_attribute("data-points") or ""
        return [int(n) for n in text.split(",") if n]

    def open_page(self):
        self.browser.get(self.vard.page_url)
        self.wait(lambda: self.browser.find_element(By.ID, "state").text.startswith("live"),
                  "the page never went live")
        self.wait(lambda: self.row_cell("speed", "name") is not None, "the table did not appear")

    def row_cell(self, name, column):
        for row in self.browser.find_elements(By.CSS_SELECTOR, "#rows .row"):
            if row.is_displayed() and row.find_element(By.CSS_SELECTOR, ".c-name").text == name:
                return row.find_element(By.CSS_SELECTOR, ".c-" + column)
        return None

    def click_row(self, name, column="desc"):
        self.row_cell(name, column).click()

    def archived(self, name):
        """The values of `name` that the archive holds from the last hour."""
        status, body = self.vard.json("GET", "/api/v1/history?names=" + name)
        self.assertEqual(status, 200, body)
        return body["series"][0]["value"]


class ChartTest(ChartPage):
    def test_the_chart_opens_with_the_archived_points(self):
        for value in ("10", "40", "20", "30"):
            self.client.set_var("speed", value)
        self.wait(lambda: self.archived("speed")[-1:] == [30], "the values were not archived")
        # However many of them the stream folded together (as skipped).
        held = len(self.archived("speed"))
        self.open_page()
        self.click_row("speed")
        # The page itself saw none of them: they come from the archive.
        self.wait(lambda: f"speed: {held} values" in self.status(),
                  "the archived values are not shown")
        self.assertNotIn("archive", self.status())
        self.assertGreaterEqual(self.points()[0], 1)
        self.wait(lambda: self.browser.execute_script(COLOURED_PIXELS, list(FIRST_COLOUR)) > 20,
                  "no line of speed's colour is drawn")
        self.browser.save_screenshot(os.path.join(self.output, "chart_archived.png"))
        # New values go on from there.
        self.client.set_var("speed", "50")
        self.wait(lambda: f"speed: {held + 1} values" in self.status(), "a new value is not added")

    def test_a_click_on_a_row_charts_it_live(self):
        self.open_page()
        self.assertFalse(self.browser.find_element(By.ID, "chart").is_displayed())
        # The chart library's licence notice goes with it.
        status, headers, data = self.vard.request("GET", "/uPlot.LICENSE.txt")
        self.assertEqual((status, headers["Content-Type"][:10]), (200, "text/plain"))
        self.assertIn(b"MIT License", data)
        self.click_row("speed")
        self.wait(lambda: self.chips() == ["speed"], "no chart of speed")
        # The archive's one value (its definition), then each value set as it
        # comes (one by one: the stream folds quick writes together).
        self.wait(lambda: "speed: 1 value" in self.status(), "the archive was not read")
        for n, value in enumerate((10, 40, 20, 30), 2):
            self.client.set_var("speed", str(value))
            self.wait(lambda: f"speed: {n} values" in self.status(),
                      f"the value {value} did not reach the chart")
        self.assertIn("last 1 h", self.status())
        self.wait(lambda: self.browser.execute_script(COLOURED_PIXELS, list(FIRST_COLOUR)) > 20,
                  "no line of speed's colour is drawn")
        self.browser.save_screenshot(os.path.join(self.output, "chart.png"))

        # A second variable joins the chart; text is refused; x takes one off.
        self.click_row("temp")
        self.wait(lambda: self.chips() == ["speed", "temp"], "temp did not join the chart")
        self.assertTrue(self.status().startswith("last 1 h"), "a second variable left now")
        self.click_row("label")
        self.wait(lambda: "only numbers are charted" in
                  self.browser.find_element(By.ID, "notice").text, "text was not refused")
        self.assertEqual(self.chips(), ["speed", "temp"])
        self.browser.find_element(
            By.CSS_SELECTOR, '#chart-series .chip[data-name="speed"] button').click()
        self.wait(lambda: self.chips() == ["temp"], "speed did not come off the chart")
        self.wait(lambda: "temp: 1 value" in self.status(), "temp's archive was not read")
        self.client.set_var("temp", "22.5")
        self.wait(lambda: "temp: 2 values" in self.status(), "temp's new value not drawn")
        self.browser.find_element(By.ID, "chart-close").click()
        self.wait(lambda: not self.browser.find_element(By.ID, "chart").is_displayed(),
                  "the chart did not close")

    def test_zoom_and_pan_leave_now_and_the_spans_bring_it_back(self):
        self.open_page()
        self.click_row("speed")
        self.wait(lambda: self.chips() == ["speed"], "no chart of speed")
        plot = self.wait(lambda: self.browser.find_element(By.CSS_SELECTOR, "#chart-plot .u-over"),
                         "no plot")
        # A drag across the plot zooms into what it covers.
        ActionChains(self.browser).move_to_element_with_offset(plot, -200, 0).click_and_hold() \
            .move_by_offset(150, 0).release().perform()
        self.wait(lambda: self.status().startswith("from "), "a drag did not zoom")
        self.browser.find_element(By.ID, "chart-live").click()
        self.wait(lambda: self.status().startswith("last 1 h"), "now did not follow again")
        self.browser.find_element(By.ID, "chart-back").click()
        self.wait(lambda: self.status().startswith("from "), "back did not pan")
        self.browser.find_element(By.CSS_SELECTOR, '#chart-spans button[data-span="900"]').click()
        self.wait(lambda: self.status().startswith("last 15 min"), "a span button did not apply")
        # The wheel zooms around the pointer, keeping "now" at the right end.
        self.browser.execute_script("""
            const over = document.querySelector('#chart-plot .u-over');
            const box = over.getBoundingClientRect();
            over.dispatchEvent(new WheelEvent('wheel', {deltaY: -100, clientX: box.right - 1,
                                                        clientY: box.top + 10, bubbles: true,
                                                        cancelable: true}));""")
        self.wait(lambda: self.status().startswith("last 11 min"), "the wheel did not zoom")


class NoArchiveChartTest(ChartPage):
    vard_flags = ("--history", "off")

    def test_without_an_archive_the_chart_shows_the_values_that_come(self):
        self.open_page()
        self.click_row("speed")
        self.wait(lambda: "no archive here" in self.status(), "the chart did not say why it is empty")
        self.client.set_var("speed", "12")
        self.wait(lambda: "speed: 1 value " in self.status() + " ", "a value from the stream is not drawn")


if __name__ == "__main__":
    unittest.main()
