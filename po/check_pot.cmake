# Fails when po/brindle.pot differs from what the sources give now
# (the creation date aside).  Regenerate with the brindle-pot target.
include("${SETTINGS}")
execute_process(COMMAND ${XGETTEXT_COMMAND} -o "${SCRATCH}" "--files-from=${SOURCE_LIST}"
                WORKING_DIRECTORY "${WORKDIR}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "xgettext failed")
endif()
file(READ "${SCRATCH}" fresh)
file(READ "${TEMPLATE}" committed)
set(date "\"POT-Creation-Date: [^\"]*\"")
string(REGEX REPLACE "${date}" "" fresh "${fresh}")
string(REGEX REPLACE "${date}" "" committed "${committed}")
if(NOT fresh STREQUAL committed)
  message(FATAL_ERROR "po/brindle.pot is out of date: build the brindle-pot target and commit it")
endif()
