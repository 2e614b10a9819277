// Pages of other origins against a logged-in browser. Logs in through the form at
// BASE_URL, then serves a page of its own from each other origin named and, from it,
// posts a login as MALLORY (password the same), the report page, the log-out, and
// follows a link to the log-out; after each the calls page is opened as an address typed.
// Last the server's own pages: an address typed, the report form, and, once RELEASE_FILE
// exists (the caller has looked at what the server holds), the log-out link.
// Prints one line per step:
//   <step> <HTTP status> <path of the page reached> <login shown on the page, "-" for none>
// and for the report form: REPORT <status of the file, or "none"> <report's text>;
// then HOLD while it waits for RELEASE_FILE.
//
//   node cross_origin.js CHROMIUM BASE_URL PROFILE_DIR USER PASSWORD MALLORY RELEASE_FILE NAME=HOST[:LINK]...
//
// Each NAME=HOST serves the page on HOST at a port of its own (the server's host under
// another port is the same site; another host is another site); ":LINK" adds the link.
// Exit code 0 when the pages could be driven; the caller judges what they gave.
'use strict';

const fs = require('fs');
const http = require('http');
const { reportExpression, runOnPage } = require('./cdp.js');

const [chromium, base, profileDir, user, password, mallory, release, ...origins] = process.argv.slice(2);
const servers = [];

function attackPage() {
  const field = (name, value) => `<input name="${name}" value="${value}">`;
  return '<!DOCTYPE html><html><body>\n' +
    `<form id="post-login" method="post" action="${base}/index.html">` +
    field('user', mallory) + field('password', mallory) + '</form>\n' +
    `<form id="post-report" method="post" action="${base}/reports.html">` +
    field('ReportName', 'RawData') + field('fmt', 'PDF') + field('p_date_from', '2024-03-01') +
    field('p_date_to', '2024-03-31') + '</form>\n' +
    `<form id="post-logout" method="post" action="${base}/logout.html">${field('x', '1')}</form>\n` +
    `<a id="link-logout" href="${base}/logout.html">log out</a>\n</body></html>\n`;
}

// Serves the page on host at a port the system chooses; resolves with its URL.
function serve(host) {
  return new Promise((resolve, reject) => {
    const server = http.createServer((request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/html', 'Cache-Control': 'no-store' });
      response.end(attackPage());
    });
    servers.push(server);
    server.once('error', reject);
    server.listen(0, host, () => resolve(`http://${host}:${server.address().port}/`));
  });
}

runOnPage('cross_origin.js', chromium, profileDir, async (page) => {
  try {
    const report = async (step) => {
      const where = await page.evaluate(`(() => {
        const entry = performance.getEntriesByType('navigation')[0];
        const shown = document.getElementById('user');
        return (entry && entry.responseStatus ? entry.responseStatus : 0) + ' ' + location.pathname + ' ' +
          (shown && shown.tagName == 'B' ? shown.textContent : '-');
      })()`);
      process.stdout.write(`${step} ${where}\n`);
    };
    const typed = async (step) => {
      await page.go(base + '/calls.html');
      await report(step);
    };
    await page.logIn(base, user, password);
    await report('LOGIN');
    for (const origin of origins) {
      const [name, rest] = origin.split('=');
      const [host, link] = rest.split(':');
      const url = await serve(host);
      const steps = [['POST-LOGIN', 'post-login'], ['POST-REPORT', 'post-report'], ['POST-LOGOUT', 'post-logout']];
      for (const [step, form] of steps) {
        await page.go(url);
        await page.leadsTo(`document.getElementById(${JSON.stringify(form)}).submit();`);
        await report(`${name}-${step}`);
        await typed(`${name}-${step}-THEN`);
      }
      if (link === 'LINK') {
        await page.go(url);
        await page.leadsTo(`document.getElementById('link-logout').click();`);
        await report(`${name}-LINK-LOGOUT`);
        await typed(`${name}-LINK-LOGOUT-THEN`);
      }
    }
    await typed('TYPED');
    await page.go(base + '/reports.html');
    await page.evaluate(`(() => {
      document.getElementById('p_date_from').value = '2024-03-01';
      document.getElementById('p_date_to').value = '2024-03-31';
    })()`);
    const made = await page.evaluate(reportExpression('UserDetail', 'PDF'));
    process.stdout.write(`REPORT ${made.href ? made.status : 'none'} ${made.text.replace(/\s+/g, ' ')}\n`);
    process.stdout.write('HOLD\n');
    while (!fs.existsSync(release)) await new Promise((resolve) => setTimeout(resolve, 50));
    await page.leadsTo(`document.getElementById('logout').click();`);
    await report('LOGOUT');
    await typed('LOGOUT-THEN');
  } finally {
    for (const server of servers) server.close();
  }
});
