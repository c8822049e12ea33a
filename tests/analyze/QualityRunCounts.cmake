# Runs the quality run over a kits folder that holds only some of its
# recordings (FILES, ;-separated names copied from DATA) and checks the
# summary: a failing exit, the count of recordings analysed, every missing
# recording named, and never "all goals met".
# -DRUN=<AnalyzeQualityRun> -DWORK=<scratch folder> -DDATA=<test data>
# -DFILES=<kit paths> -DANALYSED=<count expected> -DEXPECTED=<size of the set>
cmake_policy(SET CMP0057 NEW)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
foreach(entry ${FILES})
  get_filename_component(folder "${WORK}/${entry}" DIRECTORY)
  get_filename_component(base "${entry}" NAME)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${DATA}/${base}" "${WORK}/${entry}")
endforeach()
execute_process(COMMAND "${RUN}" --strict --kits "${WORK}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
message(STATUS "${out}${err}")
if(status EQUAL 0)
  message(FATAL_ERROR "the run passed with ${ANALYSED} of ${EXPECTED} recordings present")
endif()
if(out MATCHES "all goals met")
  message(FATAL_ERROR "the run reported all goals met with ${ANALYSED} of ${EXPECTED} recordings present")
endif()
if(NOT out MATCHES "analysed ${ANALYSED} of ${EXPECTED} recordings")
  message(FATAL_ERROR "no \"analysed ${ANALYSED} of ${EXPECTED} recordings\" in the summary")
endif()
if(ANALYSED GREATER 0)
  # The line after "not analysed:" names each missing recording once, in
  # quotes, and not the ones that were there.
  string(REGEX MATCH "not analysed:[^\n]*" line "${out}")
  string(REGEX MATCHALL "\"[^\"]+\"" named "${line}")
  list(LENGTH named count)
  math(EXPR missing "${EXPECTED} - ${ANALYSED}")
  if(NOT count EQUAL missing)
    message(FATAL_ERROR "${count} recordings named as not analysed, ${missing} are missing")
  endif()
  foreach(entry ${FILES})
    if("\"${entry}\"" IN_LIST named)
      message(FATAL_ERROR "\"${entry}\" was there but is named as not analysed")
    endif()
  endforeach()
endif()
