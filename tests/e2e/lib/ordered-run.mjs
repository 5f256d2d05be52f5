// Named parts of a script (steps, journeys) run in order, each from where the last one ended.
// After a failed one the rest are reported as not run, unless the failed one ran `alone`;
// `onFailure` then tells what the page showed.
export function orderedRunner({ noun, onFailure = async () => {} }) {
  const results = [];
  let broken = false;
  async function run(name, fn, { alone = false } = {}) {
    if (broken) {
      results.push([name, false]);
      console.log(`not ok - ${name} # not run: an earlier ${noun} failed`);
      return;
    }
    try {
      await fn();
      results.push([name, true]);
      console.log(`ok - ${name}`);
    } catch (error) {
      if (!alone) broken = true;
      results.push([name, false]);
      console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).split('\n').join('\n  ')}`);
      await onFailure();
    }
  }
  // The exit status of the run: 0 when every part passed and at least one ran.
  function exitCode() {
    const failed = results.filter(([, ok]) => !ok).length;
    console.log(`${results.length - failed} passed, ${failed} failed`);
    return failed || results.length === 0 ? 1 : 0;
  }
  return { run, results, exitCode };
}
