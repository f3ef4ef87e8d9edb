class FileBasedDataWriter:
    def __init__(self, folder):
        self.folder = folder

    def write(self, name, data):
        import os

        path = os.path.join(self.folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as handle:
            handle.write(data)
