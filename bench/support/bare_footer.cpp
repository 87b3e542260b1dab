// A bare WebKitGTK window that shows only the recording view's footer: the running time, the
// level meter (28 bars, new heights every 90 ms, their colour fading in 90 ms), the size and the
// stop button, and the live dot pulsing every 1.4 s. The engine's defaults throughout, as a
// baseline for what the program's recording view costs to draw.
//   bench_bare_footer WIDTH HEIGHT [never]   (never: the policy the program may choose, to compare)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

namespace {

// The page the window shows, loaded from this string. Its script adds the 28 bars and, every 90
// ms, sets each bar's level from a sine of the time, shifted half a radian per bar, times a random
// factor between 0.6 and 1.3. Where the sine is 0 the level falls between 0.18 and 0.39; where it
// is 1 the level falls between 0.48 and 1, capped at 1. So heights run from 5 px to 27 px, and a
// bar is lit above 0.34. A second timer writes the elapsed seconds as m:ss, so 75 s shows as 1:15.
constexpr const char* kFooter = R"HTML(<!doctype html>
<html lang="de"><head><meta charset="utf-8"><style>
  :root { --ink: #19181a; --ink-3: #918d90; --line: #eae7e2; --line-strong: #dad6cd; --accent: #7a1f2b; }
  html, body { height: 100%; margin: 0; }
  body { background: #fbfaf8; color: var(--ink); font-family: system-ui, sans-serif; font-size: 16px;
         display: flex; flex-direction: column; }
  .top { flex: 1; padding: 22px; }
  .live-pill { display: inline-flex; align-items: center; gap: 6px; color: var(--accent); font-size: 12px; }
  .live { width: 8px; height: 8px; border-radius: 50%; background: #d8342a; animation: pulse 1.4s ease-in-out infinite; }
  @keyframes pulse { 0%, 100% { opacity: 1; } 50% { opacity: 0.35; } }
  .foot { border-top: 1px solid var(--line); background: #fff; display: flex; align-items: center;
          justify-content: space-between; gap: 16px; padding: 12px 22px; }
  .left { display: flex; align-items: center; gap: 14px; }
  .timer { font-family: monospace; font-size: 20px; font-variant-numeric: tabular-nums; }
  .meter { height: 28px; display: flex; align-items: flex-end; gap: 2px; }
  .bar { width: 3px; border-radius: 2px; background: var(--line-strong); transition: background-color 90ms linear; }
  .bar.lit { background: var(--accent); }
  .size { font-family: monospace; font-size: 11.5px; color: var(--ink-3); }
  button { border: 1px solid transparent; border-radius: 6px; padding: 12px 20px; font-size: 14px; font-weight: 600;
           line-height: 1; background: var(--accent); color: #fbfaf8; }
</style></head><body>
<div class="top"><span class="live-pill"><span class="live"></span>Nimmt auf</span></div>
<div class="foot"><div class="left"><span class="timer">0:00</span><div class="meter"></div>
<span class="size">0 B</span></div><button type="button">Aufnahme beenden</button></div>
<script>
  const meter = document.querySelector('.meter');
  const bars = Array.from({ length: 28 }, () => meter.appendChild(document.createElement('span')));
  for (const b of bars) b.className = 'bar';
  setInterval(() => {
    const t = Date.now();
    bars.forEach((b, i) => {
      const base = 0.3 + 0.5 * Math.abs(Math.sin(t / 240 + 0.5 * i));
      const level = Math.min(1, base * (0.6 + 0.7 * Math.random()));
      b.style.height = 5 + 22 * level + 'px';
      b.classList.toggle('lit', level > 0.34);
    });
  }, 90);
  const started = Date.now();
  const timer = document.querySelector('.timer');
  setInterval(() => {
    const s = Math.floor((Date.now() - started) / 1000);
    timer.textContent = Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  }, 1000);
</script></body></html>)HTML";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // The window size comes from the first two arguments, and is 760 by 640 when they are absent;
  // atoi yields 0 for text that is not a number.
  const int width = argc > 1 ? std::atoi(argv[1]) : 760, height = argc > 2 ? std::atoi(argv[2]) : 640;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare footer");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view = webkit_web_view_new();
  // Only the exact third argument never touches the engine's settings; any other value, or none,
  // leaves the hardware acceleration policy at its default.
  if (argc > 3 && g_strcmp0(argv[3], "never") == 0)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Closing the window ends gtk_main, and with it the process.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // The page fetches nothing beyond itself, so about:blank serves as its base URI.
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kFooter, "about:blank");
  gtk_widget_show_all(window);
  // Runs until the window is closed; the page's timers keep the view redrawing all the while.
  gtk_main();
  return 0;
}
