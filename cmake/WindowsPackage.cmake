# Placeholder replaced when packaging is added.
