"""The components of the word-frequency example.

Each module registers its classes with the shared `Core` (see `container`) when
it is imported. The main program imports none of them: the `Core` imports a
module the first time the configuration names one of its classes.
"""
