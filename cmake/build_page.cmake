# Builds the page in UI_DIR with its own tools: `npm ci` when the installed packages are missing or
# older than the lock file, then `npm run build` (output in UI_DIR/dist).
find_program(NPM npm REQUIRED)
set(lock "${UI_DIR}/package-lock.json")
set(installed "${UI_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR (EXISTS "${lock}" AND "${lock}" IS_NEWER_THAN "${installed}"))
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()
# A stale file of an earlier build must not reach the table.
file(REMOVE_RECURSE "${UI_DIR}/dist")
execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build failed in ${UI_DIR}")
endif()
