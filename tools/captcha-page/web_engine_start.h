#pragma once

namespace WebEngineStart
{

// Call before the first web view is created; later calls do nothing. Qt's web engine expects a
// global shared OpenGL context. Made after the application object, it shares nothing with the
// window's scene graph, so the engine is told to composite in software: for a small form nobody
// notices. Returns false when no OpenGL context can be had
// (the page then reports the web view as missing).
bool prepare();

} // namespace WebEngineStart
