hv_fuzz(polling SOURCES ${CMAKE_CURRENT_LIST_DIR}/polling_fuzz.cpp DEPS hv_polling)
