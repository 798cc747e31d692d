# The paging check is built in directly, so the target needs the reader and base alone.
hv_fuzz(graphql SOURCES ${CMAKE_CURRENT_LIST_DIR}/graphql_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/adapters/security/wiz/paging.cpp DEPS hv_graphql)
