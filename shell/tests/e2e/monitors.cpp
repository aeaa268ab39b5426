// Lays monitors out on the display the way a desktop's display settings do, through RandR's
// monitor list, which the toolkit reads for its monitors and their work areas:
//
//   brindlemar_monitors set NAME WIDTHxHEIGHT+X+Y [OUTPUT]   adds or replaces a monitor
//   brindlemar_monitors delete NAME                          removes one (a monitor unplugged)
//   brindlemar_monitors list                                 prints NAME WIDTHxHEIGHT+X+Y each
//
// A monitor given the display's one output takes the place of the monitor the server made for
// it; one without an output is a further monitor.
#include <cstdio>
#include <cstring>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

int usage() {
  std::fprintf(stderr, "usage: brindlemar_monitors set NAME WxH+X+Y [OUTPUT] | delete NAME | "
                       "list\n");
  return 2;
}

// The output named `name`, or None.
RROutput find_output(Display *display, Window root, const char *name) {
  XRRScreenResources *resources = XRRGetScreenResourcesCurrent(display, root);
  RROutput found = None;
  for (int i = 0; resources && i < resources->noutput && found == None; ++i) {
    XRROutputInfo *info = XRRGetOutputInfo(display, resources, resources->outputs[i]);
    if (info && std::strcmp(info->name, name) == 0)
      found = resources->outputs[i];
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(resources);
  return found;
}

int set(Display *display, Window root, int argc, char **argv) {
  int width = 0, height = 0, x = 0, y = 0;
  if (argc < 4 || argc > 5 || std::sscanf(argv[3], "%dx%d+%d+%d", &width, &height, &x, &y) != 4)
    return usage();
  RROutput output = None;
  if (argc == 5 && (output = find_output(display, root, argv[4])) == None) {
    std::fprintf(stderr, "brindlemar_monitors: no output %s\n", argv[4]);
    return 1;
  }
  XRRMonitorInfo *monitor = XRRAllocateMonitor(display, output == None ? 0 : 1);
  monitor->name = XInternAtom(display, argv[2], False);
  monitor->x = x;
  monitor->y = y;
  monitor->width = width;
  monitor->height = height;
  // About 96 dots per inch, which is what the toolkit assumes anyway.
  monitor->mwidth = width * 254 / 960;
  monitor->mheight = height * 254 / 960;
  if (output != None)
    monitor->outputs[0] = output;
  // Its output may be in use by the monitor of that name, which this one replaces; there may be
  // no such monitor yet, which the server answers with an error to ignore.
  XErrorHandler before = XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
  XRRDeleteMonitor(display, root, monitor->name);
  XSync(display, False);
  XSetErrorHandler(before);
  XRRSetMonitor(display, root, monitor);
  XRRFreeMonitors(monitor);
  return 0;
}

int list(Display *display, Window root) {
  int count = 0;
  XRRMonitorInfo *monitors = XRRGetMonitors(display, root, False, &count);
  for (int i = 0; i < count; ++i) {
    char *name = XGetAtomName(display, monitors[i].name);
    std::printf("%s %dx%d+%d+%d\n", name, monitors[i].width, monitors[i].height, monitors[i].x,
                monitors[i].y);
    XFree(name);
  }
  XRRFreeMonitors(monitors);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    return usage();
  Display *display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "brindlemar_monitors: cannot open the display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  const std::string verb = argv[1];
  int status = 2;
  if (verb == "set")
    status = set(display, root, argc, argv);
  else if (verb == "delete" && argc == 3)
    XRRDeleteMonitor(display, root, XInternAtom(display, argv[2], False)), status = 0;
  else if (verb == "list" && argc == 2)
    status = list(display, root);
  else
    status = usage();
  // The server tells clients of a new monitor list only with a change of the screen; the toolkit
  // reads the list again on that. The same size in a millimetre more or less is change enough.
  if (status == 0 && verb != "list") {
    const int screen = DefaultScreen(display);
    static_cast<void>(XRRSetScreenSize(
        display, root, DisplayWidth(display, screen), DisplayHeight(display, screen),
        DisplayWidthMM(display, screen) ^ 1, DisplayHeightMM(display, screen)));
  }
  XSync(display, False);
  XCloseDisplay(display);
  return status;
}
