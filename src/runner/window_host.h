#pragma once

class QGuiApplication;
class QQmlApplicationEngine;

// The desktop shell around the interface: prepares the toolkit before the application object
// exists, then opens the one window and runs the event loop.
namespace WindowHost
{

// Before QGuiApplication: console output (Windows), the controls' style, the graphics API.
void prepare();
// After QGuiApplication: starts reading the application's fonts from the "fonts" folder next to
// the program (the installed program: BuildConfig::fontDir()); run() takes them into use before
// it loads the view.
void loadFonts();
// Loads the root view QarnApp into `engine`, places the window in the primary screen's work area,
// shows it and runs the event loop. Returns 1 without showing anything when the root view cannot
// be created, else the loop's exit code.
int run(QGuiApplication &app, QQmlApplicationEngine &engine);

} // namespace WindowHost
