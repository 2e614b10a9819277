// Another site's page against a logged-in browser: logs in through the form at
// BASE_URL, then, from OTHER_PAGE (a page of another site), posts the log-out and the
// report page (each followed by the calls page), follows a link to the calls page, and
// opens the calls page as a bookmark would. Last it logs out through the page's own link.
// Prints one line per step:
//   <step> <path of the page reached> <"in" when it says who is logged in, else "out">
//
//   node cross_site.js CHROMIUM BASE_URL OTHER_PAGE PROFILE_DIR USER PASSWORD
//
// Exit code 0 when the pages could be driven; the caller judges what they gave.
'use strict';

const { runOnPage } = require('./cdp.js');

const [chromium, base, otherPage, profileDir, user, password] = process.argv.slice(2);

runOnPage('cross_site.js', chromium, profileDir, async (page) => {
  const report = async (step) => {
    const where = await page.evaluate(`location.pathname + ' ' +
      (document.getElementById('user') && document.getElementById('user').tagName == 'B' ? 'in' : 'out')`);
    process.stdout.write(`${step} ${where}\n`);
  };
  await page.logIn(base, user, password);
  await report('LOGIN');
  for (const form of ['post-logout', 'post-report']) {
    await page.go(otherPage);
    await page.leadsTo(`document.getElementById(${JSON.stringify(form)}).submit();`);
    await report(form.toUpperCase());
    await page.go(base + '/calls.html');
    await report(form.toUpperCase() + '-THEN');
  }
  await page.go(otherPage);
  await page.leadsTo(`document.getElementById('link').click();`);
  await report('LINK');
  await page.go(base + '/calls.html');
  await report('BOOKMARK');
  await page.leadsTo(`document.getElementById('logout').click();`);
  await page.go(base + '/calls.html');
  await report('LOGOUT');
});
