hv_fuzz(imap SOURCES ${CMAKE_CURRENT_LIST_DIR}/imap_fuzz.cpp DEPS hv_imap)
