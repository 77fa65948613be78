// The page at /b/{key}: the booking component mounted on the page's own
// element, talking to this instance. "/b/" + booking id + "#" + token is the
// personal page of a booking; its token leaves the address bar at once, out
// of sight of anyone looking over a shoulder and of the browser's history.
import "./bookingPage.css";
import { bookingKey, mountBooking, type BookingOptions } from "./bookingPage";
import { isBookingID, linkToken } from "./bookingLink";

function tabStorage(): Storage | null {
  try {
    return sessionStorage;
  } catch {
    return null;
  }
}

const main = document.getElementById("booking") ?? document.body;
const value = bookingKey(location.pathname);
const options: BookingOptions = { key: value, origin: location.origin, hosted: true };
if (isBookingID(value)) {
  options.key = "";
  options.booking = { id: value, token: linkToken(value, location.hash, tabStorage()) };
  if (location.href.includes("#")) history.replaceState(history.state, "", location.pathname + location.search);
}
void mountBooking(main, options).finally(() => main.setAttribute("aria-busy", "false"));
