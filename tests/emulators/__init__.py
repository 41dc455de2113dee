"""Serial devices on pseudo-terminals: a GPS receiver and an alarm board."""
