# Download sites: one base address per key, a cache variable TAGLOOM_SITE_<key> each. The program
# appends its own paths to a base; the ffmpeg sites are whole addresses of a file.
# Tests point the sites at 127.0.0.1 with --sites FILE instead.
# To add a site: one tagloom_site() line here; the key becomes runtime::Site::<key>.
set(TAGLOOM_SITES_X "")
function(tagloom_site key default doc)
  set(TAGLOOM_SITE_${key} "${default}" CACHE STRING "${doc}")
  set(value "${TAGLOOM_SITE_${key}}")
  # The same rule as the run-time override: http(s), a host, an optional path; no query, fragment,
  # user info, white space or quote.
  if(NOT value MATCHES "^https?://[A-Za-z0-9._:-]+(/[^?#@ \t\"]*)?$")
    message(FATAL_ERROR "TAGLOOM_SITE_${key} must be an http(s) base address, not \"${value}\"")
  endif()
  string(REGEX REPLACE "/+$" "" value "${value}")
  set(TAGLOOM_SITES_X "${TAGLOOM_SITES_X}  X(${key}, \"${value}\") \\\n" PARENT_SCOPE)
endfunction()

tagloom_site(torchIndex "https://download.pytorch.org" "Official PyTorch wheel index (the program appends /whl/...)")
tagloom_site(torchMirror "https://mirrors.aliyun.com" "Domestic PyTorch wheel mirror (/pytorch-wheels/...; its PyPI index is /pypi/simple)")
tagloom_site(pypi "https://pypi.org" "Official PyPI (/simple, /pypi/uv/json)")
tagloom_site(pypiMirror "https://pypi.tuna.tsinghua.edu.cn" "Domestic PyPI mirror (/simple)")
tagloom_site(pythonMirror "https://registry.npmmirror.com" "Mirror of the standalone Python builds uv installs (/-/binary/python-build-standalone)")
tagloom_site(uvRelease "https://github.com" "uv's code host (/astral-sh/uv/releases/latest/download/...)")
# ffmpeg on first use: two ZIP archives tried in turn, each holding a file named "ffmpeg", and the
# address of each one's published SHA-256 ("<hex>" or sha256sum lines naming the archive).
tagloom_site(ffmpegArchive1 "https://github.com/ffbinaries/ffbinaries-prebuilt/releases/download/v6.1/ffmpeg-6.1-linux-64.zip"
             "ffmpeg ZIP archive, first source")
tagloom_site(ffmpegDigest1 "https://github.com/ffbinaries/ffbinaries-prebuilt/releases/download/v6.1/ffmpeg-6.1-linux-64.zip.sha256"
             "SHA-256 of the first ffmpeg archive")
tagloom_site(ffmpegArchive2 "https://github.com/ffbinaries/ffbinaries-prebuilt/releases/download/v5.1/ffmpeg-5.1-linux-64.zip"
             "ffmpeg ZIP archive, second source")
tagloom_site(ffmpegDigest2 "https://github.com/ffbinaries/ffbinaries-prebuilt/releases/download/v5.1/ffmpeg-5.1-linux-64.zip.sha256"
             "SHA-256 of the second ffmpeg archive")
tagloom_site(hfMirror "https://hf-mirror.com" "Domestic Hugging Face mirror, used whole as HF_ENDPOINT")
tagloom_site(vistaryApi "https://api.vistary.cn" "API root of the Vistary vision platform when the settings name none (/v1/...)")
tagloom_site(vistaryRelay "https://api.vistary.cn/tagloom-relay" "The Vistary platform's relay for online collaboration (the program adds /; the platform key goes only to its origin)")

configure_file(${CMAKE_SOURCE_DIR}/apps/desktop/backend/src/runtime/sites_build.hpp.in
               ${CMAKE_BINARY_DIR}/generated/sites_build.hpp @ONLY)
