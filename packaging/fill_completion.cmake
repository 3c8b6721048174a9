# cmake -DTEMPLATE=... -DTABLES=... -DCAMERA_TYPES=... -DOUTPUT=... -P fill_completion.cmake
# Fills the completion template's @CLI_TABLES@ and @CAMERA_TYPES@.
file(READ ${TABLES} CLI_TABLES)
file(STRINGS ${CAMERA_TYPES} _names ENCODING UTF-8)
list(JOIN _names " " CAMERA_TYPES)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
