# Runs the quality run over a kits folder that holds only some of its
# recordings (FILES, ;-separated names copied from DATA) and checks the
# summary: a failing exit, the count of recordings analysed, every missing
# recording named, and never "all goals met".
# -DRUN=<AnalyzeQualityRun> -DWORK=<scratch folder> -DDATA=<test data>
# -DFILES=<kit paths> -DANALYSED=<count expected> -DFOUND=<recordings present>
# -DNAMED=<recordings and kit folders the summary must name as not analysed>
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
  message(FATAL_ERROR "the run passed with only ${FOUND} recordings present")
endif()
if(out MATCHES "all goals met")
  message(FATAL_ERROR "the run reported all goals met with only ${FOUND} recordings present")
endif()
if(NOT out MATCHES "analysed ${ANALYSED} of ${FOUND} recordings found")
  message(FATAL_ERROR "no \"analysed ${ANALYSED} of ${FOUND} recordings found\" in the summary")
endif()
if(TRUE)
  # The line after "not analysed:" names each missing recording once, in
  # quotes, and not the ones that were there.
  string(REGEX MATCH "not analysed:[^\n]*" line "${out}")
  string(REGEX MATCHALL "\"[^\"]+\"" named "${line}")
  list(LENGTH named count)
  if(NOT count EQUAL NAMED)
    message(FATAL_ERROR "${count} named as not analysed, ${NAMED} are missing")
  endif()
  foreach(entry ${FILES})
    if("\"${entry}\"" IN_LIST named)
      message(FATAL_ERROR "\"${entry}\" was there but is named as not analysed")
    endif()
  endforeach()
endif()
