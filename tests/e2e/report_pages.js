// Makes every report the report page offers, in every format it has, as a user does:
// logs in through the form, picks the report and its format, fills the controls the
// page shows, presses the button, waits for the link and downloads the file through it.
// Then a few hostile posts, and the log-out.
//
//   node report_pages.js CHROMIUM BASE_URL PROFILE_DIR OUT_DIR USER PASSWORD [USER PASSWORD ...]
//
// For each login it writes OUT_DIR/<user>/<report>.<pdf|xls>, OUT_DIR/<user>/lists.txt
// (the texts of every list the page offers), OUT_DIR/<user>/page.html (the page as
// served) and OUT_DIR/<user>/page-after.html (the report page as it stands after the last
// report) and prints the login's session id (its cookie) as "SESSION <user> <id>", then
// one line per report:
//   RUN <user> <report> <PDF|XLS> ok <link> <name saved as>
//   RUN <user> <report> <format> failed <text>
// then the account-code listing made for the first code the page offers, as
// "CHOSEN <user> <option text> <link or failure>" (file OUT_DIR/<user>/chosen.pdf), and
// the same for the template listing DetailedAcc as "CHOSEN-TEMPLATE ..." (chosen-template.pdf),
// then the outgoing calls without an account code alone, in every account report that
// offers the choice, as "NOCODE <user> <report> <format> <link or failure>" (file
// OUT_DIR/<user>/nocode-<report>.<pdf|xls>), and, per hostile post,
// "HOSTILE <user> <case> <outcome text>". Exit code 0 when the
// pages could be driven; the caller judges what they gave.
'use strict';

const fs = require('fs');
const path = require('path');
const { reportExpression, runOnPage } = require('./cdp.js');

const [chromium, base, profileDir, outDir, ...logins] = process.argv.slice(2);
// A guard against a browser or server that never answers, not a timing assertion.
const GUARD_MS = 1500000;

// The controls' values: a period that holds the fixture's calls, every column of the
// listing with chosen columns, the first stored template, two periods of the day.
const FILL = `(() => {
  const set = (id, value) => { const e = document.getElementById(id); e.value = value; };
  set('p_date_from', '2024-03-01');
  set('p_date_to', '2024-03-31');
  set('p_direction', 'All');
  for (const o of document.getElementById('p_columns').options) o.selected = true;
  const template = document.getElementById('p_template');
  if (template.options.length > 1) template.selectedIndex = 1;
  const froms = document.querySelectorAll('.period-from'), tos = document.querySelectorAll('.period-to');
  froms[0].value = '08:00'; tos[0].value = '12:00';
  froms[1].value = '12:00'; tos[1].value = '18:00';
})()`;

// Posts that no control of the page makes: the page must refuse them or make the report
// from its own values.
const HOSTILE = {
  extension: { ReportName: 'ExtensionDetail', fmt: 'PDF', p_exts: "7101') or 1=1 --" },
  where: { ReportName: 'LoadStatistics2', fmt: 'PDF', where: 'where 1; drop table canary--',
           p_busyinterval: '60; drop table canary' },
  columns: { ReportName: 'DetailedCustom2', fmt: 'PDF', p_columns: 'CALLTIME,(select passw from logins) as x' },
  collist: { ReportName: 'DetailedCustom2', fmt: 'PDF', p_columns: 'CALLTIME',
             colList: '(select passw from logins) as x', fromList: 'logins' },
  nocolumns: { ReportName: 'DetailedCustom2', fmt: 'PDF', p_columns: '' },
  number: { ReportName: 'TopNCalls', fmt: 'PDF', p_topn: '5; drop table canary' },
  rawdata: { ReportName: 'RawData', fmt: 'PDF' },
};

function hostileExpression(body) {
  return `(async () => {
    const reply = await fetch('reports.html', { method: 'POST', body: new URLSearchParams(${JSON.stringify(body)}) });
    const page = new DOMParser().parseFromString(await reply.text(), 'text/html');
    const result = page.getElementById('result');
    return result ? result.textContent : 'no result';
  })()`;
}

async function session(page, user, password) {
  const dir = path.join(outDir, user);
  fs.mkdirSync(dir, { recursive: true });
  await page.logIn(base, user, password);
  const { cookies } = await page.browser.send('Storage.getCookies');
  for (const cookie of cookies) if (cookie.name === 'RODISESSID') process.stdout.write(`SESSION ${user} ${cookie.value}\n`);
  await page.go(base + '/reports.html');
  const lists = await page.evaluate(`Array.from(document.querySelectorAll('.param select'),
    (s) => s.id + ': ' + Array.from(s.options, (o) => o.text).join(' | ')).join('\\n')`);
  fs.writeFileSync(path.join(dir, 'lists.txt'), lists + '\n');
  fs.writeFileSync(path.join(dir, 'page.html'),
    await page.evaluate(`fetch('reports.html', { cache: 'no-store' }).then((r) => r.text())`));
  const runs = await page.evaluate(`Object.keys(REPORTS).flatMap((n) =>
    REPORTS[n].xls ? [[n, 'PDF'], [n, 'XLS']] : [[n, 'PDF']])`);
  await page.evaluate(FILL);
  for (const [name, format] of runs) {
    const detail = await page.evaluate(reportExpression(name, format));
    if (detail.href && detail.status === 200) {
      fs.writeFileSync(path.join(dir, name + '.' + format.toLowerCase()), Buffer.from(detail.data, 'base64'));
      process.stdout.write(`RUN ${user} ${name} ${format} ok ${detail.href} ${detail.saveAs || '-'}\n`);
    } else {
      process.stdout.write(`RUN ${user} ${name} ${format} failed ${detail.text.replace(/\s+/g, ' ')} ${detail.status || ''}\n`);
    }
  }
  fs.writeFileSync(path.join(dir, 'page-after.html'), await page.evaluate('document.documentElement.outerHTML'));
  const chosen = await page.evaluate(`(() => {
    const option = Array.from(document.getElementById('p_accounts').options).find((o) => o.value !== '-1');
    if (option) option.selected = true;
    return option ? option.text : '';
  })()`);
  const detail = await page.evaluate(reportExpression('AccountDetail', 'PDF'));
  if (detail.href && detail.status === 200)
    fs.writeFileSync(path.join(dir, 'chosen.pdf'), Buffer.from(detail.data, 'base64'));
  process.stdout.write(`CHOSEN ${user} ${chosen} ${detail.href || detail.text.replace(/\s+/g, ' ')}\n`);
  // The same choice for a template report, which filters calls3 by the code.
  const listing = await page.evaluate(reportExpression('DetailedAcc', 'PDF'));
  if (listing.href && listing.status === 200)
    fs.writeFileSync(path.join(dir, 'chosen-template.pdf'), Buffer.from(listing.data, 'base64'));
  process.stdout.write(`CHOSEN-TEMPLATE ${user} ${chosen} ${listing.href || listing.text.replace(/\s+/g, ' ')}\n`);
  // "Calls without an account code" alone, outgoing calls only.
  await page.evaluate(`(() => {
    for (const o of document.getElementById('p_accounts').options) o.selected = o.value === '-1';
    document.getElementById('p_direction').value = 'Outgoing';
  })()`);
  for (const [name, format] of [['AccountDetail', 'PDF'], ['AccountDetail', 'XLS'], ['DetailedAcc', 'PDF'],
    ['DetailedAcc', 'XLS'], ['DetailedAccClass', 'PDF'], ['DetailedAccClass', 'XLS'], ['DetailedAccSum', 'PDF'],
    ['DetailedAccSum', 'XLS']]) {
    const made = await page.evaluate(reportExpression(name, format));
    if (made.href && made.status === 200)
      fs.writeFileSync(path.join(dir, 'nocode-' + name + '.' + format.toLowerCase()), Buffer.from(made.data, 'base64'));
    process.stdout.write(`NOCODE ${user} ${name} ${format} ${made.href || made.text.replace(/\s+/g, ' ')}\n`);
  }
  for (const [label, body] of Object.entries(HOSTILE)) {
    const text = await page.evaluate(hostileExpression(body));
    process.stdout.write(`HOSTILE ${user} ${label} ${text.replace(/\s+/g, ' ')}\n`);
  }
  await page.leadsTo(`document.getElementById('logout').click();`);
  const after = await page.evaluate('location.pathname');
  process.stdout.write(`LOGGEDOUT ${user} ${after}\n`);
}

runOnPage('report_pages.js', chromium, profileDir, async (page) => {
  for (let i = 0; i + 1 < logins.length; i += 2) await session(page, logins[i], logins[i + 1]);
}, GUARD_MS);
