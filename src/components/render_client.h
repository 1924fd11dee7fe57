// The render client: the light way through the phantomjs stand-in. The
// stand-in's launcher runs it, as
//
//   plexora-render <standin.js> <render.js> url=<url> width=<px> height=<px> png=<path>
//
// when the server that started the render was built with it. It hands the
// job straight to that server's warm browser (its socket under
// PLEXORA_RENDER_DIR, data/render by default) and writes the image, which
// costs a few milliseconds where starting node costs tens. Everything else
// it hands back, before any render starts, to the full stand-in
// (standin.js, exec'd in its place with the same arguments, so the process
// the renderer kills stays the same): the first render, which starts the
// browser; a browser that is gone or does not answer its ping; arguments
// or settings render.js would have something to say about; an image sweep
// that is due. So every message and exit status of those cases is the
// stand-in's own.
//
// What it does say itself are the outcomes of a job the browser took: the
// render's failure, the browser's silence past the deadline (the browser is
// then killed, as the stand-in does), in render.js's words and with its
// exit status 1.
//
// Thread safety: plain functions of their arguments; RunRenderClient is a
// whole program's run.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexora::components {

// A render job from render.js's key=value arguments.
struct RenderJob {
  std::string url;
  int width = 0;
  int height = 0;
  std::string png;
};

// The job, when render.js would take these arguments without a word: a
// url of printable ASCII starting with http:// or https://, each side 1 to
// 10000 whole pixels, a png path. The first occurrence of a key counts and
// an argument without a key is skipped, as render.js has it. nullopt leaves
// the arguments to render.js, whose own check is the final one (the browser
// parses the url the same way before it takes the job).
std::optional<RenderJob> FastRenderJob(const std::vector<std::string>& args);

// The job's line for the browser's socket. `deny` is the render's
// PLEXORA_RENDER_DENY (null when unset), which the browser judges as the
// stand-in would.
std::string JobLine(const RenderJob& job, const char* deny);

// What the browser's answer to a job means.
struct BrowserAnswer {
  enum class Kind {
    kImage,     // `png` holds the image, exactly the job's size
    kFailed,    // `error` says why; render.js fails with it
    kHandBack,  // the browser did not take the job: the stand-in's to do
  };
  Kind kind = Kind::kFailed;
  std::string png;
  std::string error;
};
BrowserAnswer ReadAnswer(std::string_view text, const RenderJob& job);

// True when the answer to a ping says the browser is there.
bool PingAnswered(std::string_view text);

// Standard base64, padding required; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);

// False only when the images the stand-in keeps need no sweep now: images
// are kept for ever (PLEXORA_RENDER_KEEP_DAYS is 0), or the last sweep of
// `images_dir` (its ".swept" mark) is younger than the hour between
// sweeps. A setting the stand-in would refuse counts as due, so that it
// says so.
bool SweepDue(const char* keep_days, const std::string& images_dir,
              std::chrono::system_clock::time_point now);

// The whole client; returns the exit status, or does not return at all
// when it hands the render to the stand-in.
int RunRenderClient(int argc, char** argv);

}  // namespace plexora::components
