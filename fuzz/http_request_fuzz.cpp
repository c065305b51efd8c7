// The HTTP request framing and head parser, and the text helpers the routes apply to what a
// client sends: path, form and query decoding, JSON bodies, Host and Origin checks, and the JSON
// escaper, whose output must always read back as the JSON string it stands for.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Bridge/browser/http-server/http_request.h"
#include "Core/shared-utils/text_utils.h"
#include "fuzz/fuzz_support.h"
#include "platform/json_parse.h"

namespace s = korvalis::service;

namespace {

void CheckEscaped(std::string_view text) {
    const std::string quoted = korvalis::util::QuoteJson(text);
    Json::Value v;
    if (!korvalis::platform::ParseJson(quoted, v) || !v.isString()) ::abort();
}

void UseRequest(const s::HttpRequest& request) {
    request.Header("host");
    request.Header("content-type");
    s::GetQueryParam(request.query, "limit");
    s::GetQueryParam(request.query, "since");
    s::IsAllowedHost(request.Header("host").value_or(""), 8123);
    s::IsOwnOrigin(request.Header("origin").value_or(""), 8123);
    s::JsonBody body(request.body, true);
    body.Text("id");
    body.Integer("days", 1, 3650, true);
    body.Text("view");
    if (!body.Ok()) CheckEscaped(body.Error());
    CheckEscaped(request.route_path);
    s::ErrorJson(request.target, request.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets the size of the pieces the bytes arrive in, as a socket may cut them.
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view bytes = korvalis::fuzz::AsText(data + 1, size - 1);

    s::RequestLimits limits;
    limits.max_header_bytes = 2048;
    limits.max_body_bytes = 4096;
    s::RequestAssembler assembler(limits);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const auto state = assembler.Feed(bytes.substr(at, piece));
        if (state == s::RequestAssembler::State::kFailed) {
            if (assembler.ErrorStatus() != 400 && assembler.ErrorStatus() != 413) ::abort();
            break;
        }
        if (state == s::RequestAssembler::State::kComplete) {
            UseRequest(assembler.TakeRequest());
            break;
        }
    }

    if (auto head = s::ParseRequestHead(bytes)) UseRequest(*head);
    s::DecodePath(bytes);
    s::UrlDecode(bytes);
    s::ExtractBody(bytes);
    CheckEscaped(bytes);
    return 0;
}
