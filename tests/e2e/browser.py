# SPDX-License-Identifier: Apache-2.0
"""A real browser for the tests of web interfaces: Debian's headless Chromium driven by its
chromedriver through Selenium. Chromium is the one on PATH or CHROMIUM, its driver
chromedriver on PATH or CHROMEDRIVER. Each browser has a new, empty profile of its own in a
scratch folder and talks to nothing but the pages it is sent to: no updates, no sync, no
background requests."""

import os
import shutil
import tempfile

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # the tests that need it are skipped, or fail under CI=true
    webdriver = By = None

CHROMIUM = os.environ.get("CHROMIUM") or shutil.which("chromium")
CHROMEDRIVER = os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver")
AVAILABLE = bool(webdriver and CHROMIUM and CHROMEDRIVER)
MISSING = "chromium, chromium-driver and python3-selenium (for this python3)"
# How long a page may take to show what a test waits for: Icinga Web 2's pages load their
# parts one after the other, each a PHP request of its own.
PAGE_SECONDS = 30


class Browser:
    """Headless Chromium of `size` (width, height). `hosts` maps host names to the addresses
    the browser uses for them, so that a page is opened by the name an admin types."""

    def __init__(self, size=(1280, 800), hosts=None):
        self.size = size
        self.profile = tempfile.TemporaryDirectory(prefix="vorn-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + self.profile.name,
                     "--window-size=%d,%d" % size):
            options.add_argument(flag)
        if os.geteuid() == 0:
            # Chromium's own sandbox refuses to start as root.
            options.add_argument("--no-sandbox")
        if hosts:
            options.add_argument("--host-resolver-rules=" + ", ".join(
                "MAP %s %s" % item for item in hosts.items()))
        try:
            self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        except BaseException:
            self.profile.cleanup()
            raise
        self.driver.set_page_load_timeout(PAGE_SECONDS)

    def open(self, url):
        self.driver.get(url)

    def wait_for(self, what, found, seconds=PAGE_SECONDS):
        """Waits until `found(driver)` returns something true and returns it."""
        return WebDriverWait(self.driver, seconds, poll_frequency=0.2).until(
            found, "not on the page after %d s: %s" % (seconds, what))

    def element(self, css):
        return self.wait_for(css, lambda d: d.find_element(By.CSS_SELECTOR, css))

    def elements(self, css, within=None):
        return (within or self.driver).find_elements(By.CSS_SELECTOR, css)

    def screenshot(self, path):
        if not self.driver.save_screenshot(path):
            raise AssertionError("no screenshot written to %s" % path)

    def close(self):
        try:
            self.driver.quit()
        finally:
            self.profile.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
