# The Qt front end's shared code, `brenlow_gui`: the main window, the device
# list model, the dialogs of every subsystem and the GUI seams. Tests link
# it; the executables are thin mains on top. Folders that contribute dialogs
# include this file and add their sources with target_sources(brenlow_gui ...).
include_guard(GLOBAL)

find_package(Qt6 REQUIRED COMPONENTS Widgets)

add_library(brenlow_gui STATIC)
set_target_properties(brenlow_gui PROPERTIES AUTOMOC ON)
target_link_libraries(brenlow_gui PUBLIC brenlow_core Qt6::Widgets)
