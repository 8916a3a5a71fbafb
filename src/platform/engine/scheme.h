#pragma once
// The private URL scheme: each request is read on the main thread, answered by the content
// handler on a worker, and finished back on the main thread (WebKit objects are main-thread only).

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/host.h"
#include "base/worker_pool.h"
#include "platform/engine/media_channel.h"

namespace shell::platform {

struct SchemeRoute {
  MainThread& main;
  std::string scheme;
  std::function<SchemeResponse(const SchemeRequest&)> handler;  // called on the workers
  MediaOpener media;
  WorkerPool workers{16};

  // The context's pages reach the scheme from now on, when it has a handler.
  void register_on(WebKitWebContext* context);
  // The context's web processes get their media channel from now on (media_files.cpp).
  void serve_media_on(WebKitWebContext* context);
};

}  // namespace shell::platform
