// PhantomRenderer: turns a URL into a PNG file by running the phantomjs
// executable under PhantomDir with render.js, within a 10-second limit.
//
// Thread safety: the two directories are set at assembly and only read
// afterwards; RenderToPng may run from many request tasks at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/result.h"

namespace plexora::components {

class PhantomRenderer {
 public:
  PhantomRenderer(std::string images_dir, std::string phantom_dir);

  // The absolute path of the image for `url`, once the child has exited or
  // been killed at the time limit; an error when it could not be started.
  // The wait is asynchronous: no thread is held while the child runs.
  boost::asio::awaitable<Result<std::string>> RenderToPng(std::string url) const;

  const std::string ImagesDir;
  const std::string PhantomDir;
};

// The MD5 digest of `text` in 32 lower-case hexadecimal digits.
std::string getHash(std::string_view text);

}  // namespace plexora::components
