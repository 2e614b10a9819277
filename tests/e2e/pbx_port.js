// A logged-in browser that another site's page sends to a PBX port: logs in through the
// form at BASE_URL, opens OTHER_PAGE (a page of another site), and there sets location to
// TARGET_URL. Prints "SESSION <cookie's session id> <path reached by the login>", then
// "SENT" once the browser was sent on, and holds the browser open until RELEASE_FILE
// exists, so that the caller judges what the server did with the request meanwhile.
//
//   node pbx_port.js CHROMIUM BASE_URL OTHER_PAGE TARGET_URL PROFILE_DIR USER PASSWORD RELEASE_FILE
//
// Exit code 0 when the pages could be driven.
'use strict';

const fs = require('fs');
const { runOnPage } = require('./cdp.js');

const [chromium, base, otherPage, target, profileDir, user, password, releaseFile] = process.argv.slice(2);

runOnPage('pbx_port.js', chromium, profileDir, async (page, browser) => {
  await page.logIn(base, user, password);
  const { cookies } = await browser.send('Storage.getCookies');
  const session = cookies.find((c) => c.name === 'RODISESSID');
  const where = await page.evaluate('location.pathname');
  process.stdout.write(`SESSION ${session ? session.value : '-'} ${where}\n`);
  await page.go(otherPage);
  // The request goes out and the page may never load: no load event is waited for.
  await page.evaluate(`setTimeout(() => { location = ${JSON.stringify(target)}; }, 0); true`);
  process.stdout.write('SENT\n');
  await new Promise((resolve) => {
    const poll = setInterval(() => {
      if (fs.existsSync(releaseFile)) {
        clearInterval(poll);
        resolve();
      }
    }, 50);
  });
});
