// The server under several names in one browser. For each BASE_URL (the server's port
// under a host name or address) opens the login page and, when the server answers with
// it, logs in through its form. Host names map to addresses by RULES, Chromium's
// --host-resolver-rules ("MAP rebind.example 127.0.0.1"), as a name service of the
// internet would hand them out. Prints per address:
//   OPEN <BASE_URL> <HTTP status> <page title>
//   LOGIN <BASE_URL> <HTTP status> <path of the page reached> <login shown, "-" for none>
// the second only when the login form was there.
//
//   node host_names.js CHROMIUM PROFILE_DIR USER PASSWORD RULES BASE_URL...
//
// Exit code 0 when the pages could be driven; the caller judges what they gave.
'use strict';

const { runOnPage } = require('./cdp.js');

const [chromium, profileDir, user, password, rules, ...bases] = process.argv.slice(2);

const where = `(() => {
  const entry = performance.getEntriesByType('navigation')[0];
  const shown = document.getElementById('user');
  return (entry && entry.responseStatus ? entry.responseStatus : 0) + ' ' + location.pathname + ' ' +
    (shown && shown.tagName == 'B' ? shown.textContent : '-') + '\\n' + document.title +
    '\\n' + (document.getElementById('login') ? 'FORM' : '');
})()`;

runOnPage('host_names.js', chromium, profileDir, async (page) => {
  for (const base of bases) {
    await page.go(base + '/index.html');
    const [status, title, form] = (await page.evaluate(where)).split('\n');
    process.stdout.write(`OPEN ${base} ${status.split(' ')[0]} ${title}\n`);
    if (form !== 'FORM') continue;
    await page.logIn(base, user, password);
    process.stdout.write(`LOGIN ${base} ${(await page.evaluate(where)).split('\n')[0]}\n`);
  }
}, undefined, ['--host-resolver-rules=' + rules]);
