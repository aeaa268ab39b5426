# The product's facts live in config/product.json alone: the shell compiles them in through a
# generated header (product.h.in), the build takes its version and page folder from them, and
# the development backend reads the same file. Included before project(), which takes the
# version.

set(BRINDLEMAR_PRODUCT_FILE "${CMAKE_CURRENT_LIST_DIR}/../config/product.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BRINDLEMAR_PRODUCT_FILE}")
file(READ "${BRINDLEMAR_PRODUCT_FILE}" _brindlemar_facts)

function(_brindlemar_fact variable)
  string(JSON _value GET "${_brindlemar_facts}" ${ARGN})
  # The values become C++ string literals as they stand.
  if(_value MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "product.json: ${ARGN} may hold no quote, backslash or line break")
  endif()
  set(${variable} "${_value}" PARENT_SCOPE)
endfunction()

_brindlemar_fact(BRINDLEMAR_EDITION edition)
_brindlemar_fact(BRINDLEMAR_PRODUCT_NAME product_names ${BRINDLEMAR_EDITION})
_brindlemar_fact(BRINDLEMAR_QEL_PRODUCT_NAME product_names qel)
_brindlemar_fact(BRINDLEMAR_FULL_PRODUCT_NAME product_names full)
_brindlemar_fact(BRINDLEMAR_IDENTIFIER identifier)
_brindlemar_fact(BRINDLEMAR_VERSION_TEXT version)
_brindlemar_fact(BRINDLEMAR_PACKAGE_NAME package_name)
_brindlemar_fact(BRINDLEMAR_DESCRIPTION description)
_brindlemar_fact(BRINDLEMAR_WINDOW_LABEL window_label)
_brindlemar_fact(BRINDLEMAR_PAGE_LOCATION page_location)
_brindlemar_fact(BRINDLEMAR_CSP csp)

if(NOT BRINDLEMAR_VERSION_TEXT MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  message(FATAL_ERROR "product.json: version `${BRINDLEMAR_VERSION_TEXT}` is not a semantic version")
endif()
set(BRINDLEMAR_VERSION_MAJOR ${CMAKE_MATCH_1})
set(BRINDLEMAR_VERSION_MINOR ${CMAKE_MATCH_2})
set(BRINDLEMAR_VERSION_PATCH ${CMAKE_MATCH_3})
set(BRINDLEMAR_VERSION_NUMBERS
  "${BRINDLEMAR_VERSION_MAJOR}.${BRINDLEMAR_VERSION_MINOR}.${BRINDLEMAR_VERSION_PATCH}")
