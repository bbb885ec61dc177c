# The last step of `cmake --install` (see install_space.cmake): the files installed so far that name
# the configure-time placeholder prefix (RIG_PLACEHOLDER_PREFIX) name the real prefix instead.
# Text files are rewritten; any other file that names it stops the install. The launch files and
# their YAML are installed as they are: they name no path (the board tool is found by rosrun).

set(_prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" _placeholder_regex "${RIG_PLACEHOLDER_PREFIX}")

function(_rig_replace path from to)
  file(READ "${path}" _text)
  string(FIND "${_text}" "${from}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "${path} does not hold '${from}'; the install rule in install_space.cmake needs updating")
  endif()
  string(REPLACE "${from}" "${to}" _text "${_text}")
  file(WRITE "${path}" "${_text}")
endfunction()

set(_rewritten 0)
foreach(_entry IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  set(_path "$ENV{DESTDIR}${_entry}")  # the manifest names files without DESTDIR
  if(IS_SYMLINK "${_path}" OR IS_DIRECTORY "${_path}" OR NOT EXISTS "${_path}")
    continue()
  endif()
  file(STRINGS "${_path}" _hit REGEX "${_placeholder_regex}" LIMIT_COUNT 1)
  if(NOT _hit)
    continue()
  endif()
  if(NOT _path MATCHES "(\\.(cmake|pc|sh|bash|zsh|py|rosinstall|launch|yaml|xml|cfg|txt))$")
    message(FATAL_ERROR "${_path} names the build tree (${RIG_PLACEHOLDER_PREFIX}) and is not a text file "
      "that can be rewritten")
  endif()
  _rig_replace("${_path}" "${RIG_PLACEHOLDER_PREFIX}" "${_prefix}")
  math(EXPR _rewritten "${_rewritten} + 1")
endforeach()
message(STATUS "Pointed ${_rewritten} installed files at the prefix ${_prefix}")
