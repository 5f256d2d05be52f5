// The file viewer's preview addresses (http://vornakite-preview.localhost/…) in Chromium: each
// request goes to the harness's preview route, and its answer comes back with the status, the
// headers and the body the program's preview handler gave (Range requests included).
const SKIPPED_REQUEST_HEADERS = new Set(['host', 'connection', 'content-length']);

export async function routePreview(context, base) {
  await context.route('http://vornakite-preview.localhost/**', async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const headers = {};
    for (const [name, value] of Object.entries(await request.allHeaders())) {
      if (!SKIPPED_REQUEST_HEADERS.has(name.toLowerCase()) && !name.startsWith(':')) headers[name] = value;
    }
    try {
      const answer = await fetch(`${base}/__vk/preview${url.pathname}${url.search}`, { method: request.method(), headers });
      const body = Buffer.from(await answer.arrayBuffer());
      if (process.env.VK_E2E_DEBUG) console.log(`# preview ${request.method()} ${url.pathname} -> ${answer.status} ${JSON.stringify(Object.fromEntries(answer.headers))} ${body.length}`);
      await route.fulfill({ status: answer.status, headers: Object.fromEntries(answer.headers), body });
    } catch {
      await route.abort('failed').catch(() => {});
    }
  });
}
