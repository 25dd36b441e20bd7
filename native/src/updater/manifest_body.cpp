/*
 * Turns a manifest body into a validated Manifest by parsing and then applying the manifest rules;
 * a failure of either step, and the oversize error, all come back under the same parse context.
 */
#include "updater/manifest_body.hpp"

#include "manifest/json_io.hpp"
#include "manifest/rules.hpp"
#include "updater/net_errors.hpp"

namespace dovra::updater {

ContextError manifest_body_too_large() {
    return error_msg("manifest body exceeds " + std::to_string(MANIFEST_BODY_LIMIT) + " byte limit")
        .with_context(std::string(CTX_PARSE_MANIFEST));
}

Res<manifest::Manifest> manifest_from_body(std::span<const std::byte> body) {
    auto parsed = manifest::parse_manifest(body);
    if (!parsed) return fail(ContextError(std::move(parsed).error()).with_context(std::string(CTX_PARSE_MANIFEST)));
    if (auto valid = manifest::validate_manifest(*parsed); !valid) {
        return fail(error_msg(std::move(valid).error()).with_context(std::string(CTX_PARSE_MANIFEST)));
    }
    return std::move(parsed).value();
}

}  // namespace dovra::updater
