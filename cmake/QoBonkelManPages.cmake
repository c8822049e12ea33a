# Writes the man pages of bonkel: one for the program and one per subcommand
# that its --help lists, each made by help2man from the real --help.
# Run as: cmake -DBONKEL=... -DHELP2MAN=... -DVERSION=... -DOUTPUT_DIR=... -P QoBonkelManPages.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${OUTPUT_DIR})
file(MAKE_DIRECTORY ${OUTPUT_DIR})
set(common --no-info --no-discard-stderr --version-string=${VERSION})

# help2man names a page after the program it runs: each subcommand gets a
# small wrapper named bonkel-<sub>, so its page is bonkel-<sub>(1). A page's
# EXAMPLES section comes from EXAMPLES_DIR/<page>.h2m when there is one.
function(run_help2man page program description)
  set(include)
  if(EXAMPLES_DIR AND EXISTS ${EXAMPLES_DIR}/${page}.h2m)
    set(include --include=${EXAMPLES_DIR}/${page}.h2m)
  endif()
  execute_process(COMMAND ${HELP2MAN} ${common} ${include} "--name=${description}" --output=${OUTPUT_DIR}/${page}.1
                          ${program}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help2man for ${page} failed: ${err}")
  endif()
endfunction()

run_help2man(bonkel ${BONKEL} "render, inspect and make the analysis files of the QoBonkel plug-in")
execute_process(COMMAND ${BONKEL} --help OUTPUT_VARIABLE help_text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BONKEL} --help failed")
endif()
# A semicolon would split a CMake list; a purpose line reads as well with a comma.
string(REPLACE ";" "," help_text "${help_text}")
# The subcommands: the indented lines below "Subcommands:", name then purpose.
string(REGEX MATCH "Subcommands:\n(  [^\n]*\n)+" block "${help_text}")
string(REGEX MATCHALL "  [a-z][a-z0-9-]* +[^\n]*" lines "${block}")
set(wrappers ${OUTPUT_DIR}/wrappers)
file(MAKE_DIRECTORY ${wrappers})
set(count 0)
foreach(line ${lines})
  string(REGEX REPLACE "^  ([a-z][a-z0-9-]*) +(.*)$" "\\1" sub "${line}")
  string(REGEX REPLACE "^  ([a-z][a-z0-9-]*) +(.*)$" "\\2" purpose "${line}")
  if(sub STREQUAL "help")
    continue()
  endif()
  file(WRITE ${wrappers}/bonkel-${sub} "#!/bin/sh\nexec \"${BONKEL}\" ${sub} \"$@\"\n")
  file(CHMOD ${wrappers}/bonkel-${sub} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  run_help2man(bonkel-${sub} ${wrappers}/bonkel-${sub} "${purpose}")
  math(EXPR count "${count} + 1")
endforeach()
file(REMOVE_RECURSE ${wrappers})
if(count EQUAL 0)
  message(FATAL_ERROR "no subcommands found in the output of ${BONKEL} --help")
endif()
