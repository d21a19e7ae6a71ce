# Runs the bitmap and icon generators into WORK_DIR and compares their output
# byte for byte with the committed files.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/bitmaps" "${WORK_DIR}/icons")
foreach(gen bitmaps icons)
  execute_process(COMMAND "${PYTHON}" "${SOURCE_DIR}/tools/make_${gen}.py" "${WORK_DIR}/${gen}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "make_${gen}.py failed: ${rc}")
  endif()
endforeach()
set(files bitmaps/TalvoNgMgr.bmp bitmaps/._hand.bmp bitmaps/wipe.bmp
          icons/slot.xpm icons/incard.xpm icons/cert.xpm icons/data_rootdata.xpm
          icons/data_cert.xpm icons/data_pubkey.xpm icons/data_prikey.xpm)
set(bad 0)
foreach(f ${files})
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${SOURCE_DIR}/${f}" "${WORK_DIR}/${f}"
                  RESULT_VARIABLE diff)
  if(diff)
    message(SEND_ERROR "${f} differs from what the generator makes")
    set(bad 1)
  else()
    message(STATUS "${f}: identical")
  endif()
endforeach()
file(GLOB made RELATIVE "${WORK_DIR}" "${WORK_DIR}/bitmaps/*" "${WORK_DIR}/bitmaps/.*" "${WORK_DIR}/icons/*")
list(LENGTH made n)
list(LENGTH files expected)
if(NOT n EQUAL expected)
  message(SEND_ERROR "the generators made ${n} files, ${expected} are committed: ${made}")
endif()
