/*
 * Declares handlers that share one signature, so the method table in session_methods.cpp can store
 * them as plain function pointers beside its own wrapped ones. The dispatcher calls them with the
 * session already locked and the parameters normalised, and each returns either a JSON reply or an
 * error.
 */
#pragma once
// The session routes beyond playback: interactive transforms, the snapshot and video scopes,
// export and render requests, proxies and media tasks, stabilisation.

#include <velmor_base/json.hpp>
#include <velmor_ffi/lib/session_methods.hpp>

namespace velmor::ffi::detail {

DispatchOutcome prepare_interactive_transform(SessionCall& call, nlohmann::json& request);
DispatchOutcome begin_interactive_transform(SessionCall& call, nlohmann::json& request);
// Before this runs, the dispatcher removes "distortion" from the transforms and refuses the
// request if one was not null.
DispatchOutcome update_interactive_transform(SessionCall& call, nlohmann::json& request);
DispatchOutcome end_interactive_transform(SessionCall& call, nlohmann::json& request);

DispatchOutcome snapshot(SessionCall& call, nlohmann::json& request);
DispatchOutcome configure_video_scopes(SessionCall& call, nlohmann::json& request);
// Takes a request it does not read, because the table needs the common signature.
DispatchOutcome sample_video_scopes(SessionCall& call, nlohmann::json& request);

DispatchOutcome export_movie(SessionCall& call, nlohmann::json& request);
DispatchOutcome start_export(SessionCall& call, nlohmann::json& request);
DispatchOutcome render_evaluate(SessionCall& call, nlohmann::json& request);
DispatchOutcome render_prepare(SessionCall& call, nlohmann::json& request);
DispatchOutcome render_frame(SessionCall& call, nlohmann::json& request);

DispatchOutcome evaluate_proxy(SessionCall& call, nlohmann::json& request);
DispatchOutcome create_proxy(SessionCall& call, nlohmann::json& request);
DispatchOutcome start_proxy(SessionCall& call, nlohmann::json& request);
DispatchOutcome media_task(SessionCall& call, nlohmann::json& request);
DispatchOutcome cancel_media_task(SessionCall& call, nlohmann::json& request);

DispatchOutcome stabilize(SessionCall& call, nlohmann::json& request);

}  // namespace velmor::ffi::detail
