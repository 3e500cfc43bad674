// mc.js: the web interface's mc script (placeholder until the interface lands)
