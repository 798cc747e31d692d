hv_fuzz(bigquery SOURCES ${CMAKE_CURRENT_LIST_DIR}/bigquery_fuzz.cpp DEPS hv_adapter_bigquery)
