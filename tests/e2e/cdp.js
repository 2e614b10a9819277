// cdp.js: headless Chromium over its DevTools pipe (file descriptors 3 and 4, messages
// ended by a NUL byte), for the browser tests: one page, its load events and scripts
// run in it.
'use strict';

const { spawn } = require('child_process');

class Browser {
  constructor(chromium, profileDir) {
    this.process = spawn(chromium, [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage', '--remote-debugging-pipe', '--user-data-dir=' + profileDir, 'about:blank',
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

  async go(url) {
    const loaded = this.browser.nextEvent('Page.loadEventFired', this.sessionId);
    await this.browser.send('Page.navigate', { url }, this.sessionId);
    await loaded;
  }
}

module.exports = { Browser };
