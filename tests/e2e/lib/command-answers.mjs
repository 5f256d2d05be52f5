// The answers the page received to its commands, in arrival order: each entry is
// { command, args, ok, value | error, at } with `at` the arrival time in ms. Only answers to the
// commands named are kept (all when none are named).
export function recordCommandAnswers(page, commands = []) {
  const wanted = new Set(commands);
  const answers = [];
  page.on('response', async (response) => {
    const match = /\/__vk\/invoke\/([^/?]+)$/.exec(new URL(response.url()).pathname);
    if (!match) return;
    const command = decodeURIComponent(match[1]);
    if (wanted.size && !wanted.has(command)) return;
    const at = Date.now();
    let envelope;
    try {
      envelope = await response.json();
    } catch {
      return; // the page went away before the body was read
    }
    answers.push({ command, args: response.request().postDataJSON?.() ?? null, at, ...envelope });
  });
  return {
    // The answers to `command` so far.
    of: (command) => answers.filter((a) => a.command === command),
    // Forgets what was recorded.
    clear: () => answers.splice(0),
  };
}
