// JSON requests to the service. Every call resolves (never rejects) to
// {ok, status, data, error}: `error` is the route's own "error" text, a transport failure or a
// body that is not JSON; `ok` is true only for a 2xx answer whose JSON carries no "error".

const TIMEOUT_MS = 20000;

// An answer without a text of its own, in words instead of its status code.
function statusText(status) {
  if (status === 401 || status === 403) return 'the service refused this request';
  if (status === 404) return 'the service does not know this request';
  if (status === 501 || status === 503) return 'not available from the service right now';
  if (status >= 500) return 'the service failed to answer this request';
  return 'the service could not handle this request';
}

async function request(method, path, body) {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), TIMEOUT_MS);
  let res;
  try {
    res = await fetch(path, {
      method,
      cache: 'no-store',
      headers: body === undefined ? undefined : {'Content-Type': 'application/json'},
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
      signal: ctrl.signal,
    });
  } catch (e) {
    clearTimeout(timer);
    const why = e && e.name === 'AbortError' ? 'no answer from the service' : 'the service cannot be reached';
    return {ok: false, status: 0, data: null, error: why};
  }
  let text = '';
  try {
    text = await res.text();
  } catch {
    text = '';
  } finally {
    clearTimeout(timer);
  }
  let data = null;
  let parseError = null;
  if (text.trim() !== '') {
    try {
      data = JSON.parse(text);
    } catch {
      parseError = text.length > 200 ? `${text.slice(0, 200)}…` : text;
    }
  }
  // The service sends every page to its first-run setup until the machine identity is set.
  if (res.status === 403 && data && data.redirect === '/first-run') {
    location.assign('/first-run');
  }
  let error = null;
  if (data && typeof data === 'object' && !Array.isArray(data) && typeof data.error === 'string') {
    error = data.message ? `${data.error}: ${data.message}` : data.error;
  } else if (parseError !== null) {
    error = res.ok ? `unexpected answer: ${parseError}` : parseError;
  } else if (!res.ok) {
    error = statusText(res.status);
  } else if (data === null) {
    error = 'empty answer';
  }
  return {ok: res.ok && error === null, status: res.status, data, error};
}

export const getJson = (path) => request('GET', path);
export const postJson = (path, body = {}) => request('POST', path, body);

// Tells the service which page is open, so it collects that page's data.
export function setView(view) {
  return postJson('/api/set-view', {view});
}
