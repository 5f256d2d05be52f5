// The answers the page received to its commands, in arrival order: each entry is
// { command, args, ok, value | error, at, sentAt } with `at` the time the test saw the answer and
// `sentAt` the time the page sent the call, both in ms since the epoch. The page's own clock makes
// `sentAt` the one to measure the page's pace by: `at` also carries however late a loaded machine
// hands the answer over. Only answers to the commands named are kept (all when none are named).
export function recordCommandAnswers(page, commands = []) {
  const wanted = new Set(commands);
  const answers = [];
  page.on('response', async (response) => {
    const match = /\/__vk\/invoke\/([^/?]+)$/.exec(new URL(response.url()).pathname);
    if (!match) return;
    const command = decodeURIComponent(match[1]);
    if (wanted.size && !wanted.has(command)) return;
    const at = Date.now();
    const sentAt = response.request().timing().startTime;
    let envelope;
    try {
      envelope = await response.json();
    } catch {
      return; // the page went away before the body was read
    }
    answers.push({ command, args: response.request().postDataJSON?.() ?? null, at, sentAt, ...envelope });
  });
  return {
    // The answers to `command` so far.
    of: (command) => answers.filter((a) => a.command === command),
    // Forgets what was recorded.
    clear: () => answers.splice(0),
  };
}
