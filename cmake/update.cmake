# The update and feedback service, the maker's sites and the package installer, fixed when the
# program is built. Tests replace them with --sites FILE (keys updateService, makerSite,
# releaseDownload, updater, updaterPubkey, feedbackKey, packageInstaller) by the same rules.
# Without an update service (the default) the program asks no service: the update check and the
# feedback say that this build has none. A release build sets its values (README.md).
set(TAGLOOM_UPDATE_SERVICE "" CACHE STRING
    "HTTPS base of the update and feedback service (no final /; the program appends /update and /feedback), or empty for none")
# Build folders configured before kept the old placeholder host, which no one answers.
if(TAGLOOM_UPDATE_SERVICE STREQUAL "https://updates.tagloom.invalid")
  set_property(CACHE TAGLOOM_UPDATE_SERVICE PROPERTY VALUE "")
endif()
set(TAGLOOM_MAKER_SITE "https://tagloom.app/" CACHE STRING
    "HTTPS root of the product website, ending in / (the UI build takes the same value)")
set(TAGLOOM_RELEASE_DOWNLOAD "https://github.com/dovecrest/tagloom/releases/download/" CACHE STRING
    "HTTPS release-download folder of the code host, ending in /releases/download/")
set(TAGLOOM_FEEDBACK_KEY "" CACHE STRING "Feedback signing constant: 64 lower-case hex digits, or empty")
set(TAGLOOM_PACKAGE_INSTALLER "/usr/bin/pkexec;/usr/bin/apt-get;install;-y" CACHE STRING
    "Program and arguments that install a downloaded .deb (its path is appended)")

set(_host "[A-Za-z0-9.-]+(:[0-9]+)?")
set(_path "[^?#@ \t\"\\\\]")
if(NOT TAGLOOM_UPDATE_SERVICE STREQUAL "" AND
   NOT TAGLOOM_UPDATE_SERVICE MATCHES "^https://${_host}(/${_path}*[^/?#@ \t\"\\\\])?$")
  message(FATAL_ERROR "TAGLOOM_UPDATE_SERVICE must be empty or an https address without a final /, not \"${TAGLOOM_UPDATE_SERVICE}\"")
endif()
if(NOT TAGLOOM_MAKER_SITE MATCHES "^https://${_host}/(${_path}*/)?$")
  message(FATAL_ERROR "TAGLOOM_MAKER_SITE must be an https address ending in /, not \"${TAGLOOM_MAKER_SITE}\"")
endif()
if(NOT TAGLOOM_RELEASE_DOWNLOAD MATCHES "^https://${_host}/(${_path}*/)?releases/download/$")
  message(FATAL_ERROR "TAGLOOM_RELEASE_DOWNLOAD must be an https address ending in /releases/download/")
endif()
if(NOT TAGLOOM_FEEDBACK_KEY MATCHES "^([0-9a-f]+)?$")
  message(FATAL_ERROR "TAGLOOM_FEEDBACK_KEY must be 64 lower-case hex digits or empty")
endif()
string(LENGTH "${TAGLOOM_FEEDBACK_KEY}" _key_len)
if(NOT (_key_len EQUAL 0 OR _key_len EQUAL 64))
  message(FATAL_ERROR "TAGLOOM_FEEDBACK_KEY must be 64 lower-case hex digits or empty")
endif()
list(GET TAGLOOM_PACKAGE_INSTALLER 0 _installer)
if(NOT _installer MATCHES "^/")
  message(FATAL_ERROR "TAGLOOM_PACKAGE_INSTALLER must start with an absolute program path")
endif()
set(TAGLOOM_PACKAGE_INSTALLER_ARGS "")
foreach(arg IN LISTS TAGLOOM_PACKAGE_INSTALLER)
  if(arg STREQUAL "" OR arg MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "TAGLOOM_PACKAGE_INSTALLER: an empty argument or one with a quote or backslash")
  endif()
  string(APPEND TAGLOOM_PACKAGE_INSTALLER_ARGS "\"${arg}\", ")
endforeach()

configure_file(${CMAKE_SOURCE_DIR}/apps/desktop/backend/src/update/update_build.hpp.in
               ${CMAKE_BINARY_DIR}/generated/update_build.hpp @ONLY)
