"""The alarms on the live page in headless chromium: a value beyond its
limit colours its row by severity and marks it unacknowledged, the banner
lists the alarm, and its acknowledge and shelve buttons ask for a comment
and reach vard with who did it; a page without the write token offers no
buttons."""

import json
import shutil
import tempfile
import unittest

from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import varstore_client as vs
from page_browser_test import make_browser
from web_support import WebVard

WAIT = 30  # seconds: generous, for a loaded machine


class AlarmPageTest(unittest.TestCase):
    def setUp(self):
        self.vard = WebVard()
        self.vard.start("--http-write")
        self.client = vs.Client(self.vard.endpoint)
        self.client.create_var("speed", "motor speed", "1500")
        self.client.create_var("temp", "tank", "20")
        for name, definition in (("speed", "hi=1600:high hihi=1800:critical"), ("temp", "hi=90")):
            status, _, body = self.vard.request(
                "PUT", f"/api/v1/alarms/{name}", json.dumps({"definition": definition}),
                {"X-Varstore-Token": self.vard.token})
            self.assertEqual(status, 200, body)
        self.profile = tempfile.mkdtemp(prefix="vschrome-", dir="/tmp")
        self.browser = make_browser(self.profile)

    def tearDown(self):
        self.browser.quit()
        shutil.rmtree(self.profile, ignore_errors=True)
        self.assertEqual(self.vard.stop(), 0, self.vard.log())
        shutil.rmtree(self.vard.folder, ignore_errors=True)

    def wait(self, condition, what):
        try:
            # The banner is drawn anew as alarms change: an element found
            # just before a redraw is stale, and the condition is asked again.
            return WebDriverWait(self.browser, WAIT, poll_frequency=0.05,
                                 ignored_exceptions=[StaleElementReferenceException]).until(
                lambda _: condition())
        except Exception:
            notice = self.browser.find_element(By.ID, "notice").text
            alarms = self.browser.execute_script(
                "return JSON.stringify(['speed', 'temp'].map(window.varstoreAlarms.state))")
            self.fail(what + "; page says: " + notice + "; its alarms: " + alarms)

    def row_classes(self, name):
        return self.browser.execute_script("""
            for (const row of document.querySelectorAll('#rows .row')) {
              if (row.querySelector('.c-name').textContent === arguments[0])
                return row.className.split(' ');
            }
            return null;""", name)

    def banner_entry(self, name):
        found = self.browser.find_elements(By.CSS_SELECTOR, f"#alarms .alarm[data-name='{name}']")
        return found[0] if found and found[0].is_displayed() else None

    def alarm(self, name):
        status, _, body = self.vard.request("GET", f"/api/v1/alarms/{name}")
        self.assertEqual(status, 200, body)
        return json.loads(body)["alarm"]

    def open_page(self):
        self.browser.get(self.vard.page_url)
        self.wait(lambda: "live" in self.browser.find_element(By.ID, "state").text, "not live")

    def test_the_page_shows_an_alarm_and_acknowledges_and_shelves_it(self):
        self.open_page()
        self.wait(lambda: self.row_classes("speed") is not None, "no row for speed")
        self.assertNotIn("alarm-high", self.row_classes("speed"))
        self.assertFalse(self.browser.find_element(By.ID, "alarms").is_displayed())

        self.client.set_var("speed", 1700)
        self.wait(lambda: {"alarm-high", "alarm-unacked"} <= set(self.row_classes("speed")),
                  "the row does not show the unacknowledged alarm")
        entry = self.wait(lambda: self.banner_entry("speed"), "no banner entry")
        self.assertIn("unacknowledged", entry.text)
        self.assertNotIn("alarm-high", self.row_classes("temp"))

        entry.find_element(By.CSS_SELECTOR, ".alarm-ack").click()
        form = self.wait(lambda: self.banner_entry("speed").find_elements(By.TAG_NAME, "form"),
                         "no comment asked for")[0]
        form.find_element(By.CSS_SELECTOR, ".alarm-user").send_keys("nina")
        form.find_element(By.CSS_SELECTOR, ".alarm-comment").send_keys("pump checked")
        form.find_element(By.CSS_SELECTOR, ".alarm-send").click()
        self.wait(lambda: self.alarm("speed")["state"] == "active_acked", "not acknowledged")
        got = self.alarm("speed")
        self.assertEqual((got["by"], got["comment"]), ("web:nina", "pump checked"))
        self.wait(lambda: "alarm-unacked" not in self.row_classes("speed"),
                  "the row still blinks after the acknowledge")
        self.assertIn("alarm-high", self.row_classes("speed"))  # still active

        # A shelve is not sent without a reason; with one it hides the alarm.
        self.banner_entry("speed").find_element(By.CSS_SELECTOR, ".alarm-shelve").click()
        form = self.wait(lambda: self.banner_entry("speed").find_elements(By.TAG_NAME, "form"),
                         "no shelve form")[0]
        self.assertEqual(form.find_element(By.CSS_SELECTOR, ".alarm-user").get_attribute("value"),
                         "nina")  # the name is kept in this browser
        form.find_element(By.CSS_SELECTOR, ".alarm-send").click()
        self.assertEqual(self.alarm("speed")["shelved_until"], None)
        form = self.banner_entry("speed").find_element(By.TAG_NAME, "form")
        form.find_element(By.CSS_SELECTOR, ".alarm-comment").send_keys("sensor swap")
        form.find_element(By.CSS_SELECTOR, ".alarm-send").click()
        self.wait(lambda: self.alarm("speed")["shelved_until"] is not None, "not shelved")
        self.assertEqual(self.alarm("speed")["shelved_why"], "sensor swap")
        self.wait(lambda: self.banner_entry("speed") is None, "a shelved alarm stays in the banner")

    def test_without_the_write_token_the_banner_offers_no_buttons(self):
        self.client.set_var("temp", 95)
        self.browser.get(self.vard.url)  # no token
        self.wait(lambda: self.banner_entry("temp"), "no banner entry")
        self.assertEqual(self.banner_entry("temp").find_elements(By.TAG_NAME, "button"), [])
        self.wait(lambda: "alarm-unacked" in (self.row_classes("temp") or []),
                  "the row does not show the alarm")


if __name__ == "__main__":
    unittest.main()
