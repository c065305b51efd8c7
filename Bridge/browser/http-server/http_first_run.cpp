// First-run identity: the built-in setup page and the one-time submission of the names.
#include "http_first_run.h"

#include <locale.h>
#include <wctype.h>

#include <cctype>

#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "http_server.h"
#include "http_server_internal.h"

namespace korvalis::service {

namespace {

// Page script: it fetches the version for the header and disables the form when /api/access
// reports canChange false. It posts the trimmed names url-encoded to /first-run and, on success,
// replaces the location with the root page. A failed answer's JSON error and optional message are
// shown under the input its field names, or under the button when the field matches neither input.
constexpr std::string_view kSetupPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Korvalis - Setup</title>
<style>
  :root { --text: #e6e8ec; --muted: #aab1bd; --accent: linear-gradient(90deg, #22d3ee, #3b82f6); }
  * { box-sizing: border-box; }
  body {
    margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
    font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: var(--text);
    background:
      radial-gradient(circle at 20% 20%, rgba(34, 211, 238, 0.08), transparent 40%),
      radial-gradient(circle at 80% 80%, rgba(59, 130, 246, 0.08), transparent 40%),
      linear-gradient(180deg, #0b1020, #0a172e);
  }
  .card {
    width: 100%; max-width: 860px; margin: 24px; padding: 32px; border-radius: 16px;
    background: rgba(255, 255, 255, 0.04); border: 1px solid rgba(255, 255, 255, 0.08);
    display: grid; grid-template-columns: 160px 1fr; gap: 32px;
  }
  @media (max-width: 720px) { .card { grid-template-columns: 1fr; } }
  .brand { text-align: center; }
  .brand svg { width: 96px; height: 96px; }
  .brand h1 {
    margin: 12px 0 4px; font-size: 24px; background: var(--accent);
    -webkit-background-clip: text; background-clip: text; color: transparent;
  }
  #tp-version { color: var(--muted); font-size: 12px; min-height: 1em; }
  p { margin: 0 0 12px; }
  .note { color: var(--muted); font-size: 14px; }
  label { display: block; margin: 16px 0 6px; font-size: 14px; }
  input {
    width: 100%; padding: 10px 12px; border-radius: 8px; border: 1px solid rgba(255, 255, 255, 0.15);
    background: rgba(0, 0, 0, 0.25); color: var(--text); font-size: 15px;
  }
  button {
    margin-top: 24px; padding: 10px 20px; border: 0; border-radius: 8px; cursor: pointer;
    background: var(--accent); color: #0b1020; font-weight: 600; font-size: 15px;
  }
  button:disabled, input:disabled { opacity: 0.55; cursor: not-allowed; }
  .error { color: #fca5a5; font-size: 14px; margin: 6px 0 0; min-height: 0; }
  .error:empty { display: none; }
  input[aria-invalid="true"] { border-color: #f87171; }
</style>
</head>
<body>
<div class="card">
  <div class="brand">
    <svg id="logo" role="img" aria-label="Korvalis logo" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#22d3ee"/><stop offset="1" stop-color="#3b82f6"/></linearGradient></defs><rect width="32" height="32" rx="8" fill="url(#g)"/><path d="M6 18h5l3-8 4 13 3-7h5" fill="none" stroke="#fff" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/></svg>
    <h1>Korvalis</h1>
    <div id="tp-version"></div>
  </div>
  <div>
    <p>Welcome. Please complete the basic setup.</p>
    <p class="note">Enter Company Name and User Full Name. Only letters, numbers, and spaces are allowed. This cannot be changed later.</p>
    <form id="setup" method="POST" action="/first-run">
      <label for="company_name">Company Name</label>
      <input id="company_name" name="company_name" type="text" maxlength="64" placeholder="Northwind Traders" required aria-describedby="company_name-error">
      <p class="error" id="company_name-error" role="alert"></p>
      <label for="user_full_name">User Full Name</label>
      <input id="user_full_name" name="user_full_name" type="text" maxlength="64" placeholder="Maria Andersson" required aria-describedby="user_full_name-error">
      <p class="error" id="user_full_name-error" role="alert"></p>
      <button type="submit">Save and Continue</button>
      <p class="error" id="form-error" role="alert"></p>
    </form>
  </div>
</div>
<script>
(function () {
  fetch('/api/app/version').then(function (r) {
    if (!r.ok) return null;
    return r.json();
  }).then(function (info) {
    if (!info) return;
    var text = 'v' + (info.version || '');
    if (info.updatedAt) text += '  Updated ' + info.updatedAt;
    document.getElementById('tp-version').textContent = text;
  }).catch(function () {});
  var form = document.getElementById('setup');
  var fields = ['company_name', 'user_full_name'];
  // A reason is shown under its field, or under the button when it belongs to no field.
  function show(field, text) {
    fields.forEach(function (f) {
      document.getElementById(f + '-error').textContent = f === field ? text : '';
      document.getElementById(f).setAttribute('aria-invalid', f === field ? 'true' : 'false');
    });
    document.getElementById('form-error').textContent = fields.indexOf(field) < 0 ? text : '';
  }
  function reasonOf(r, text) {
    try {
      var doc = JSON.parse(text);
      if (doc && typeof doc.error === 'string') {
        return {field: doc.field, text: doc.message ? doc.error + ': ' + doc.message : doc.error};
      }
    } catch (e) {}
    return {field: '', text: 'The service could not save the names (' + (text || 'no answer') + ').'};
  }
  // Only an administrator may set the names: anyone else sees so before typing them.
  fetch('/api/access').then(function (r) {
    return r.ok ? r.json() : null;
  }).then(function (access) {
    if (!access || access.canChange !== false) return;
    Array.prototype.forEach.call(form.querySelectorAll('input, button'), function (e) { e.disabled = true; });
    show('', 'Read-only: ' + (access.reason || 'you may not change this') + '. Setting the names needs root, ' +
      'the service\'s own user or a member of the administrators group' + (access.adminGroup ? ' (' + access.adminGroup + ')' : '') + '.');
  }).catch(function () {});
  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    var company = document.getElementById('company_name').value.trim();
    var user = document.getElementById('user_full_name').value.trim();
    var body = 'company_name=' + encodeURIComponent(company) + '&user_full_name=' + encodeURIComponent(user);
    show('', '');
    fetch('/first-run', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: body
    }).then(function (r) {
      if (r.ok) { window.location.replace('/'); return; }
      return r.text().then(function (t) {
        var why = reasonOf(r, t);
        show(why.field, why.text);
      });
    }).catch(function () { show('', 'The service cannot be reached.'); });
  });
})();
</script>
</body>
</html>
)HTML";

// Decodes one UTF-8 code point at i (input is valid UTF-8); advances i.
char32_t NextCodePoint(const std::string& s, std::size_t& i) {
    // The lead byte alone picks the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
    // otherwise four. Its payload bits are masked, and each following byte adds six bits. Example:
    // C3 A9 gives n = 2 and cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9. The inner loop stops at the
    // end of the string.
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

// Space separators only; control characters (TAB, CR, LF and the rest) are refused.
bool IsWideSpace(char32_t cp) {
    // Covers the ASCII space, no-break space, ogham space mark, the U+2000 to U+200A run, narrow
    // no-break space, medium mathematical space and ideographic space. Each of them collapses to
    // one ASCII space in ValidateIdentityValue.
    return cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Combining marks that complete a letter written in decomposed form (e + U+0301).
bool IsCombiningMark(char32_t cp) {
    // Covers the combining diacritical marks block, its extended and supplement blocks, the marks
    // for symbols and the half marks. They are accepted only after a letter, a digit or another
    // accepted mark.
    return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
           (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F);
}

// Unicode letters and digits, by the C library's Unicode character classes.
bool IsLetterOrDigit(char32_t cp) {
    // ASCII is classified without any locale object.
    if (cp < 0x80) return std::isalnum(static_cast<unsigned char>(cp)) != 0;
    // Created once, on first use, and kept in a static, because iswalnum_l needs a locale handle
    // rather than the global locale.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Without that locale only U+00C0 to U+00FF minus the multiplication and division signs count,
    // so other non-ASCII scripts are refused.
    if (utf8 == static_cast<locale_t>(nullptr)) {
        // No Unicode classes on this system: Latin-1 letters only.
        return cp >= 0xC0 && cp <= 0xFF && cp != 0xD7 && cp != 0xF7;
    }
    return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Takes the value after the first occurrence of name= up to the next & or the end of the body,
// then URL-decodes it. An absent field yields an empty string, which ValidateIdentityValue refuses
// as an empty value.
std::string FormField(const std::string& body, const std::string& name) {
    std::string needle = name + "=";
    std::size_t p = body.find(needle);
    if (p == std::string::npos) return {};
    std::size_t start = p + needle.size();
    std::size_t end = body.find('&', start);
    return UrlDecode(body.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

}  // namespace

// Builds the normalized value in one pass. Runs of space separators become one ASCII space, and
// leading and trailing ones are dropped. Any code point that is neither a letter, a digit nor a
// combining mark following one refuses the whole value. Example: two spaces, Acme, two no-break
// spaces, Ltd and a space give "Acme Ltd" at 8 units.
IdentityValidation ValidateIdentityValue(const std::string& value) {
    const std::string text = korvalis::util::MakeValidUtf8(value);
    std::string out;
    std::size_t units = 0;
    bool pending_space = false;
    bool after_letter = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        char32_t cp = NextCodePoint(text, i);
        if (IsWideSpace(cp)) {
            // A space is only remembered when something precedes it, so leading spaces vanish. A
            // trailing one is never written, because no later character flushes it.
            pending_space = !out.empty();
            // A combining mark straight after a space is refused, since the space ends the letter
            // run.
            after_letter = false;
            continue;
        }
        if (IsLetterOrDigit(cp)) {
            after_letter = true;
        } else if (!(after_letter && IsCombiningMark(cp))) {
            // Punctuation, symbols and control characters land here, and the whole value is
            // refused rather than stripped.
            return {false, {}, std::string(kAllowedCharacters)};
        }
        // The pending space is written only now, when a kept character follows, and it counts as
        // one unit.
        if (pending_space) {
            out += ' ';
            ++units;
            pending_space = false;
        }
        // The code point's own bytes are copied, so the result keeps the composed or decomposed
        // form it arrived in.
        out.append(text, start, i - start);
        // Length is counted in UTF-16 units; code points above U+FFFF need a surrogate pair, hence
        // two.
        units += cp > 0xFFFF ? 2 : 1;
    }
    // Checked before the length, so an input of nothing but spaces ends here.
    if (out.empty()) return {false, {}, "Empty value"};
    // The server limit is 200 units, separate from the page's 64-character input limit.
    if (units > 200) return {false, {}, "Value too long"};
    return {true, out, {}};
}

// Only the kSet state blocks the page; any other state QueryIdentityState reports serves it.
void HttpServer::HandleFirstRunPage(Connection& c) {
    if (QueryIdentityState() == IdentityState::kSet) {
        SendResponse(c, 403, "text/plain", "Identity already initialized");
        return;
    }
    SendResponse(c, 200, "text/html", kSetupPage);
}

// Reads a JSON object when the body begins with {, otherwise a url-encoded form. It validates the
// company name and then the user name, stores both through the identity service and then sets the
// IdentityInitialized key. Answers are 403 once the identity is set, 400 for a JSON error or an
// invalid value, and 500 when storing fails.
void HttpServer::HandleFirstRunSubmit(Connection& c) {
    // One submission at a time, so the check below and the write belong together.
    std::lock_guard lock(identity_mutex_);
    // A second submission that waited on the lock sees kSet here and gets 403 instead of
    // overwriting the names.
    if (QueryIdentityState() == IdentityState::kSet) {
        SendJson(c, 403, R"({"error":"Identity already set"})");
        return;
    }
    const std::string& body = c.request.body;
    std::string company, user;
    if (!body.empty() && body.front() == '{') {
        JsonBody object(body);
        company = object.Text("company_name").value_or("");
        user = object.Text("user_full_name").value_or("");
        // Both fields are read before Ok() is consulted. A field for which Text gives no value
        // becomes an empty string, which validation later refuses.
        if (!object.Ok()) {
            SendJson(c, 400, object.Error());
            return;
        }
    } else {
        company = FormField(body, "company_name");
        user = FormField(body, "user_full_name");
    }
    // A refusal names its field, so the page can show the reason under it.
    auto refuse = [&](const IdentityValidation& v, const char* field) {
        // Message and field pass through QuoteJson, so quotes or control characters in them keep
        // the JSON well formed.
        SendJson(c, 400,
                 "{\"error\":" + korvalis::util::QuoteJson(v.error) +
                     ",\"field\":" + korvalis::util::QuoteJson(field) + "}");
    };
    // The company name is checked first, so a body with both values bad reports only company_name.
    IdentityValidation company_ok = ValidateIdentityValue(company);
    if (!company_ok.ok) {
        refuse(company_ok, "company_name");
        return;
    }
    IdentityValidation user_ok = ValidateIdentityValue(user);
    if (!user_ok.ok) {
        refuse(user_ok, "user_full_name");
        return;
    }
    StoreResult stored;
    if (services_.identity != nullptr) {
        // An exception from the store becomes a failed result, so the client still gets the 500
        // answer and the failure is logged.
        try {
            stored = services_.identity->StoreIdentity(company_ok.value, user_ok.value);
        } catch (const std::exception& e) {
            stored = {false, e.what()};
        }
    }
    if (!stored.success) {
        KLOG(HttpServer, Error, "[HTTP] Failed to persist identity: {}", stored.message);
        SendJson(c, 500, R"({"error":"Failed to persist identity"})");
        return;
    }
    // The flag is written only after the names are stored. If the write fails, or no key store is
    // configured, a warning is logged and the client still gets success.
    if (services_.keys == nullptr || !services_.keys->SetDword("", "IdentityInitialized", 1)) {
        KLOG(HttpServer, Warn, "[HTTP] Identity stored but the IdentityInitialized flag could not be set");
    }
    SendJson(c, 200, R"({"success":true})");
}

}  // namespace korvalis::service
