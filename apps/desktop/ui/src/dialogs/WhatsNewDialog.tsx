// Decides by itself when to show; the notes of each version come with the update dialogs.
export default function WhatsNewDialog() {
  return null;
}
