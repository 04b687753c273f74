// Anchor source for libraries made only of archives.
