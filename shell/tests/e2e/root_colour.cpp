// Sets the desktop background of the display to one colour, the way a desktop does it, so
// that the compositor draws it behind windows: xcompmgr tiles the pixmap that _XROOTPMAP_ID
// names and ignores the root window's own background (which is all xsetroot -solid sets).
//
//   brindlemar_root_colour '#0000ff'
#include <cstdio>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: brindlemar_root_colour COLOUR\n");
    return 2;
  }
  Display *display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "brindlemar_root_colour: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  XColor colour;
  if (!XParseColor(display, DefaultColormap(display, screen), argv[1], &colour) ||
      !XAllocColor(display, DefaultColormap(display, screen), &colour)) {
    std::fprintf(stderr, "brindlemar_root_colour: unknown colour %s\n", argv[1]);
    return 1;
  }
  constexpr unsigned kTile = 8;
  Pixmap tile = XCreatePixmap(display, root, kTile, kTile, DefaultDepth(display, screen));
  GC gc = XCreateGC(display, tile, 0, nullptr);
  XSetForeground(display, gc, colour.pixel);
  XFillRectangle(display, tile, gc, 0, 0, kTile, kTile);
  XFreeGC(display, gc);
  const Atom property = XInternAtom(display, "_XROOTPMAP_ID", False);
  XChangeProperty(display, root, property, XA_PIXMAP, 32, PropModeReplace,
                  reinterpret_cast<unsigned char *>(&tile), 1);
  XSetWindowBackgroundPixmap(display, root, tile);
  XClearWindow(display, root);
  // The pixmap has to outlive this program, as the desktop's background.
  XSetCloseDownMode(display, RetainPermanent);
  XCloseDisplay(display);
  return 0;
}
