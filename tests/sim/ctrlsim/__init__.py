"""Controller simulator: plays the controller on the far end of a serial line."""
