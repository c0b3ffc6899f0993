print("fake service")
