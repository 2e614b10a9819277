// cdp.js: headless Chromium over its DevTools pipe (file descriptors 3 and 4, messages
// ended by a NUL byte), for the browser tests: one page, its load events and scripts
// run in it, the login through the form and the making of a report through the report page;
// runOnPage runs a script on such a page and ends the process with its outcome.
'use strict';

const { spawn } = require('child_process');

class Browser {
  // extraArgs: further command-line switches, e.g. --host-resolver-rules.
  constructor(chromium, profileDir, extraArgs = []) {
    this.process = spawn(chromium, [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage', '--remote-debugging-pipe', '--user-data-dir=' + profileDir, ...extraArgs,
      'about:blank',
    ], { stdio: ['ignore', 'ignore', 'inherit', 'pipe', 'pipe'] });
    this.toBrowser = this.process.stdio[3];
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Set();
    let received = '';
    this.process.stdio[4].on('data', (chunk) => {
      received += chunk.toString('utf8');
      for (let end = received.indexOf('\0'); end >= 0; end = received.indexOf('\0')) {
        const message = JSON.parse(received.slice(0, end));
        received = received.slice(end + 1);
        const call = message.id !== undefined ? this.pending.get(message.id) : undefined;
        if (call) {
          this.pending.delete(message.id);
          if (message.error) call.reject(new Error(message.error.message));
          else call.resolve(message.result);
        } else {
          for (const listener of [...this.listeners]) listener(message);
        }
      }
    });
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    this.toBrowser.write(JSON.stringify({ id, method, params, sessionId }) + '\0');
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }

  // Resolves with the next event of that name on the session.
  nextEvent(method, sessionId) {
    return new Promise((resolve) => {
      const listener = (message) => {
        if (message.method !== method || message.sessionId !== sessionId) return;
        this.listeners.delete(listener);
        resolve(message.params);
      };
      this.listeners.add(listener);
    });
  }

  async openPage() {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    await this.send('Page.enable', {}, sessionId);
    return new Page(this, sessionId);
  }

  close() {
    return new Promise((resolve) => {
      this.process.once('exit', resolve);
      this.send('Browser.close').catch(() => {});
      setTimeout(() => this.process.kill('SIGKILL'), 10000).unref();
    });
  }
}

class Page {
  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
  }

  // Runs the expression (a promise is awaited) and gives its value.
  async evaluate(expression) {
    const reply = await this.browser.send('Runtime.evaluate',
      { expression, returnByValue: true, awaitPromise: true }, this.sessionId);
    if (reply.exceptionDetails) {
      const detail = reply.exceptionDetails.exception ? reply.exceptionDetails.exception.description : '';
      throw new Error('script failed: ' + (detail || reply.exceptionDetails.text) + '\n' + expression.slice(0, 200));
    }
    return reply.result.value;
  }

  // Runs the expression, which leads to another page, and waits until that page loaded.
  async leadsTo(expression) {
    const loaded = this.browser.nextEvent('Page.loadEventFired', this.sessionId);
    await this.evaluate(expression);
    await loaded;
  }

  // Logs in through the form of the login page.
  logIn(base, user, password) {
    return this.logInAt(base + '/index.html', user, password);
  }

  // Logs in through the form of the login page at that address: the form posts, the
  // server answers with a redirect and its cookie, and the browser loads the page the
  // redirect names.
  async logInAt(loginPage, user, password) {
    await this.go(loginPage);
    await this.leadsTo(`document.getElementById('user').value = ${JSON.stringify(user)};
      document.getElementById('password').value = ${JSON.stringify(password)};
      document.getElementById('login').click();`);
  }

  async go(url) {
    const loaded = this.browser.nextEvent('Page.loadEventFired', this.sessionId);
    await this.browser.send('Page.navigate', { url }, this.sessionId);
    await loaded;
  }
}

// Chooses the report and format, presses the button, waits for the page's answer and
// fetches the file its link names; the file comes back as base64.
function reportExpression(name, format) {
  return `(async () => {
    const report = document.getElementById('ReportName');
    report.value = ${JSON.stringify(name)};
    report.dispatchEvent(new Event('change'));
    const format = document.getElementById('fmt');
    format.value = ${JSON.stringify(format)};
    format.dispatchEvent(new Event('change'));
    const done = new Promise((resolve) =>
      document.addEventListener('reportdone', (e) => resolve(e.detail), { once: true }));
    document.getElementById('run').click();
    const detail = await done;
    if (detail.href) {
      const reply = await fetch(detail.href, { cache: 'no-store' });
      const bytes = new Uint8Array(await reply.arrayBuffer());
      let binary = '';
      for (let i = 0; i < bytes.length; i += 8192) binary += String.fromCharCode(...bytes.subarray(i, i + 8192));
      detail.status = reply.status;
      detail.data = btoa(binary);
      // The name the browser saves the file under.
      const saveAs = /filename="([^"]*)"/.exec(reply.headers.get('content-disposition') || '');
      detail.saveAs = saveAs ? saveAs[1] : '';
    }
    return detail;
  })()`;
}

// A guard against a browser or server that never answers, not a timing assertion.
const GUARD_MS = 300000;

// Runs a script's main and ends the process with its outcome: 0 done, 1 failed, 2 the
// browser (runningBrowser() gives it, or null) stopped answering within guardMs.
function runScript(name, guardMs, main, runningBrowser) {
  setTimeout(() => {
    console.error(`${name}: no answer from the browser`);
    const browser = runningBrowser();
    if (browser) browser.process.kill('SIGKILL');
    process.exit(2);
  }, guardMs).unref();
  main().then(() => process.exit(0), (error) => {
    console.error(`${name}: ${error.message}`);
    process.exit(1);
  });
}

// Starts the browser (with the switches extraArgs), opens one page and runs
// body(page, browser) as the script's main (see runScript); the browser is closed
// however the body ends.
function runOnPage(name, chromium, profileDir, body, guardMs = GUARD_MS, extraArgs = []) {
  let browser = null;
  runScript(name, guardMs, async () => {
    browser = new Browser(chromium, profileDir, extraArgs);
    try {
      await body(await browser.openPage(), browser);
    } finally {
      await browser.close();
    }
  }, () => browser);
}

module.exports = { Browser, reportExpression, runOnPage };
