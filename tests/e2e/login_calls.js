// Drives headless Chromium (cdp.js): opens the login form at URL, logs in through it
// and prints the path and the text of the page the login leads to; then, for each
// further URL, a line "@@ URL" and the text of that page.
//
//   node login_calls.js CHROMIUM URL USER PASSWORD PROFILE_DIR [URL ...]
//
// Exit code 0 when the pages loaded; the caller judges what they show.
'use strict';

const { runOnPage } = require('./cdp.js');

const [chromium, url, user, password, profileDir, ...more] = process.argv.slice(2);
// A guard against a browser that never answers, not a timing assertion.
const GUARD_MS = 120000;

runOnPage('login_calls.js', chromium, profileDir, async (page) => {
  await page.logInAt(url, user, password);
  let text = await page.evaluate('location.pathname + "\\n" + document.body.innerText');
  for (const next of more) {
    await page.go(next);
    text += '\n@@ ' + next + '\n' + (await page.evaluate('document.body.innerText'));
  }
  process.stdout.write(text + '\n');
}, GUARD_MS);
