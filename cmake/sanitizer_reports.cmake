# Runs a test command (the arguments after this script) with the sanitizer reports of the
# programs it starts going to files under REPORTS; fails if the command fails or if any
# report was written, and shows the reports.
#
#   cmake -DREPORTS=<folder> -P sanitizer_reports.cmake <command> <arguments>...

set(command)
set(after_script FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(index RANGE ${last})
  if(after_script)
    list(APPEND command "${CMAKE_ARGV${index}}")
  elseif(CMAKE_ARGV${index} STREQUAL CMAKE_CURRENT_LIST_FILE)
    set(after_script TRUE)
  endif()
endforeach()
if(NOT REPORTS OR NOT command)
  message(FATAL_ERROR "usage: cmake -DREPORTS=<folder> -P sanitizer_reports.cmake <command>...")
endif()

file(REMOVE_RECURSE ${REPORTS})
file(MAKE_DIRECTORY ${REPORTS})
execute_process(COMMAND ${command} RESULT_VARIABLE status)

file(GLOB reports ${REPORTS}/report.*)
foreach(report ${reports})
  file(READ ${report} text)
  message("${report}:\n${text}")
endforeach()
if(reports)
  list(LENGTH reports count)
  message(FATAL_ERROR "${count} sanitizer report(s) from the programs this test ran")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the test failed: ${status}")
endif()
