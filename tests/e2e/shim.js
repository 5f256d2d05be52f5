// Stands in, in the browser, for the desktop shell's page object: the same window.__VORNAKITE__
// (invoke, listen, __deliver) as the window's start-up script defines, carried over HTTP to the
// test server instead of the web view's message handler. Injected before any page script.
(() => {
  if (window.top !== window || window.__VORNAKITE__) return;
  const listeners = new Map();
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry(payload);
      } catch (e) {
        setTimeout(() => {
          throw e;
        });
      }
    }
  };
  const api = {
    async invoke(command, args) {
      const response = await fetch('/__vk/invoke/' + encodeURIComponent(String(command)), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args === undefined ? {} : args),
      });
      const envelope = await response.json();
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => handler({ event: name, payload });
      listeners.get(name).add(entry);
      return () => {
        const set = listeners.get(name);
        if (set) set.delete(entry);
      };
    },
    __deliver: deliver,
  };
  Object.defineProperty(window, '__VORNAKITE__', { value: Object.freeze(api) });
  (async () => {
    let after = -1;
    for (;;) {
      try {
        const response = await fetch('/__vk/events?after=' + after);
        const batch = await response.json();
        after = batch.next;
        for (const { event, payload } of batch.events) deliver(event, payload);
      } catch (e) {
        await new Promise((r) => setTimeout(r, 200));
      }
    }
  })();
})();
