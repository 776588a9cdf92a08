# Fails when a translation is behind the sources: lupdate, run on a copy of
# the .ts file, must find nothing to add and nothing gone, and no text may be
# left untranslated.
# Usage: cmake -DLUPDATE=... -DTS=... -DLIST=file-with-sources -DWORK=dir [-DPLURALONLY=ON]
#        -P CheckTranslations.cmake
# PLURALONLY checks a file that holds only the texts whose form depends on a
# count, as the source language's own file does.
file(STRINGS "${LIST}" sources)
get_filename_component(name "${TS}" NAME)
file(MAKE_DIRECTORY "${WORK}")
set(copy "${WORK}/${name}")
file(COPY_FILE "${TS}" "${copy}")
set(only)
if(PLURALONLY)
  set(only -pluralonly)
endif()
execute_process(COMMAND "${LUPDATE}" -silent ${only} -no-obsolete -locations none ${sources} -ts "${copy}"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "lupdate failed on ${TS}")
endif()
file(READ "${TS}" before)
file(READ "${copy}" after)
if(NOT before STREQUAL after)
  message(FATAL_ERROR "${name} is behind the sources: build the update_translations target, "
                      "translate what it adds, and commit the file")
endif()
if(before MATCHES "type=\"unfinished\"")
  message(FATAL_ERROR "${name} has texts without a translation")
endif()
