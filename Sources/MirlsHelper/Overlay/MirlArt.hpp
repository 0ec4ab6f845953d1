#pragma once

// The bot's mascot: a round, furry creature in the bot's colour whose face
// shows a mood. Drawn on a 64 by 64 unit canvas with y down; every
// pseudo-random detail comes from a fixed generator, so each draw is the same.

#include <cairo.h>

#include "ControlOverlayVisual.hpp"
#include "MirlBotColor.hpp"

namespace mirl::overlay {

namespace MirlArt {

// `blink` is how far the eyes are closed (0 to 1). `small` thickens the
// puffs and enlarges the eyes so the face still reads at 30 points.
void draw(cairo_t* cr, const MirlBotColor& color, MirlMood mood, double blink, bool small);

}  // namespace MirlArt

}  // namespace mirl::overlay
